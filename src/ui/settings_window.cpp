#include "ui/settings_window.h"

#include "core/log.h"
#include "ui/settings_form.h"
#include "ui/settings_sections.h"
#include "ui/widget_helpers.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace quorax {

using namespace settingsform;

QStringList SettingsWindow::colourNames()
{
    return {QStringLiteral("Dunkel-Lila (Standard)"),
            QStringLiteral("Tief-Blau"),
            QStringLiteral("Fast Schwarz"),
            QStringLiteral("Dunkel-Grün"),
            QStringLiteral("Dunkel-Rot"),
            QStringLiteral("Dunkel-Gold")};
}

SettingsWindow::SettingsWindow(SettingsContext ctx, std::function<void()> onSaved, QWidget* parent)
    : QWidget(parent), m_ctx(std::move(ctx)), m_onSaved(std::move(onSaved)), m_start(m_ctx.cfg->get())
{
    setWindowTitle(QString::fromUtf8(kTitle));
    setAttribute(Qt::WA_DeleteOnClose);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(30, 30, 53));
    setPalette(pal);

    const SectionHost host{&m_ctx, this, [this] { guardWheel(); }};
    m_sections.push_back(std::make_unique<ConnectionSection>(host));
    m_sections.push_back(std::make_unique<AudioSection>(host, [this] { emit serverVoicesLoaded(); }));
    m_sections.push_back(std::make_unique<BackgroundSection>(host));
    m_sections.push_back(std::make_unique<AutoSendSection>(host));
    m_sections.push_back(std::make_unique<RecogniserSection>(host));
    m_sections.push_back(std::make_unique<WakeWordSection>(host));
    m_sections.push_back(std::make_unique<TextModeSection>(host));
    m_sections.push_back(std::make_unique<DisplaySection>(host));
    m_sections.push_back(std::make_unique<DesktopRulesSection>(host));
    m_sections.push_back(std::make_unique<InfoCardSection>(host));

    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(16, 12, 16, 12);
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
        if (i > 0)
            rows->addWidget(separator());
        m_sections[i]->build(rows);
    }
    for (const auto& section : m_sections)
        section->load(m_start);

    auto* scroll = m_scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);

    auto* saveButton = button(QStringLiteral("Speichern"), Importance::High);
    saveButton->setObjectName(QStringLiteral("save"));
    saveButton->setDefault(true);
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    auto* bottom = new QWidget;
    auto* bottomLayout = new QVBoxLayout(bottom);
    bottomLayout->setContentsMargins(12, 8, 12, 10);
    m_saveResult = new QLabel;
    m_saveResult->setObjectName(QStringLiteral("saveResult"));
    m_saveResult->setWordWrap(true);
    m_saveResult->setTextFormat(Qt::PlainText);
    setImportance(m_saveResult, colorOffline);
    m_saveResult->hide();
    bottomLayout->addWidget(m_saveResult);
    bottomLayout->addWidget(saveButton);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(scroll, 1);
    outer->addWidget(bottom);
    // Never narrower than the form: the horizontal scroll bar is off.
    setMinimumWidth(content->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width());
    guardWheel();
    resize(kWidth, kHeight);
}

SettingsWindow::~SettingsWindow()
{
    // The widgets go before the sections whose functions their signals call.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void SettingsWindow::guardWheel()
{
    // Without wheel focus: the wheel would give them the focus before the filter sees it.
    const auto guard = [this](QWidget* w) {
        w->setFocusPolicy(Qt::StrongFocus);
        w->installEventFilter(this);
    };
    for (QWidget* w : findChildren<QComboBox*>())
        guard(w);
    for (QWidget* w : findChildren<QSlider*>())
        guard(w);
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Wheel && m_scroll) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && !w->hasFocus()) {
            QCoreApplication::sendEvent(m_scroll->verticalScrollBar(), event);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool SettingsWindow::save()
{
    for (const auto& section : m_sections) {
        const QString problem = section->problem();
        if (!problem.isEmpty()) {
            QMessageBox::critical(this, QStringLiteral("Fehler"), problem);
            return false;
        }
    }
    // Every section stores into one copy, which is written; only then does the program take it over.
    const Error err = m_ctx.cfg->commit([this](Config& c) {
        for (const auto& section : m_sections)
            section->store(c);
    });
    if (err) {
        showSaveFailure(err);
        return false;
    }
    for (const auto& section : m_sections)
        section->applySaved();
    std::function<void()> onSaved = m_onSaved;
    close();
    if (onSaved)
        onSaved();
    return true;
}

void SettingsWindow::showSaveFailure(const Error& err)
{
    // Nothing of the form takes effect: the program goes on as the file still says.
    logf("[settings] Speichern fehlgeschlagen: %s", err.text().c_str());
    m_saveResult->setText(QStringLiteral("❌ Speichern fehlgeschlagen: ") + toQString(err.text()));
    m_saveResult->show();
}

} // namespace quorax
