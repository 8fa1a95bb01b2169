#include "core/task_runner.h"
#include "net/http_api.h"
#include "net/ws_messages.h"
#include "ui/settings_form.h"
#include "ui/settings_sections.h"
#include "ui/widget_helpers.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorax {

using namespace settingsform;

void SettingsSection::runInBackground(std::function<void()> fn) const
{
    settingsform::runInBackground(m_host.ctx->tasks, std::move(fn));
}

void ConnectionSection::build(QVBoxLayout* rows)
{
    auto* w = new QWidget;
    auto* v = tight(w, 0);
    v->addWidget(sectionHeader(QStringLiteral("Verbindung")));
    m_server = new QLineEdit;
    m_server->setObjectName(QStringLiteral("server"));
    m_server->setPlaceholderText(QStringLiteral("IP oder Hostname  z.B.  100.64.0.12"));
    v->addWidget(labelAbove(QStringLiteral("Server-URL"), m_server));
    v->addWidget(vSpacer(2));
    v->addWidget(dimmed(QStringLiteral("Tailscale- oder lokale Adresse des Quorax-Servers")));
    v->addWidget(vSpacer(8));
    m_key = new QLineEdit;
    m_key->setObjectName(QStringLiteral("key"));
    m_key->setEchoMode(QLineEdit::Password);
    m_key->setPlaceholderText(QStringLiteral("API-Schlüssel"));
    auto* reveal = m_key->addAction(QIcon(), QLineEdit::TrailingPosition);
    reveal->setText(QStringLiteral("👁"));
    reveal->setToolTip(QStringLiteral("Anzeigen"));
    reveal->setCheckable(true);
    QObject::connect(reveal, &QAction::toggled, m_key, [key = m_key](bool on) {
        key->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
    });
    v->addWidget(labelAbove(QStringLiteral("Agent API-Key"), m_key));
    v->addWidget(vSpacer(2));
    v->addWidget(dimmed(QStringLiteral("Einstellungen → Agent API-Key in der Quorax Web-UI")));
    v->addWidget(vSpacer(4));

    auto* row = new QHBoxLayout;
    auto* test = button(QStringLiteral("Verbindung testen"), Importance::Medium);
    test->setObjectName(QStringLiteral("testConnection"));
    auto* result = new QLabel;
    result->setObjectName(QStringLiteral("connectionResult"));
    result->setWordWrap(true);
    row->addWidget(test);
    row->addWidget(result, 1);
    v->addLayout(row);
    QObject::connect(test, &QPushButton::clicked, result, [this, result] {
        result->setText(QStringLiteral("Verbinde…"));
        const std::string url = serverToURL(m_server->text().toStdString());
        QPointer<QLabel> label(result);
        runInBackground([url, label] {
            const Error err = testConnection(url);
            showLater(label,
                      err ? QStringLiteral("✗ ") + toQString(err.text()) : QStringLiteral("✓ Verbunden!"));
        });
    });
    rows->addWidget(w);
}

void ConnectionSection::load(const Config& c)
{
    m_server->setText(toQString(urlToHost(c.ServerURL)));
    m_key->setText(toQString(c.APIKey));
}

void ConnectionSection::store(Config& c) const
{
    c.ServerURL = serverToURL(m_server->text().toStdString());
    c.APIKey = m_key->text().toStdString();
}

QString ConnectionSection::problem() const
{
    if (m_server->text().isEmpty() || m_key->text().isEmpty())
        return QStringLiteral("Bitte Server-URL und Agent API-Key eingeben");
    return {};
}

} // namespace quorax
