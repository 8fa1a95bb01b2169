#include "core/log.h"
#include "platform/programs.h"
#include "stt/stt_download.h"
#include "stt/stt_local.h"
#include "stt/whisper_files.h"
#include "ui/settings_form.h"
#include "ui/settings_sections.h"
#include "ui/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

namespace quorax {
namespace {

// A download's progress, in thousandths, hidden until a download runs.
QProgressBar* hiddenProgress()
{
    auto* bar = new QProgressBar;
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->hide();
    return bar;
}

} // namespace

using namespace settingsform;

void RecogniserSection::build(QVBoxLayout* rows)
{
    rows->addWidget(sectionHeader(QStringLiteral("Spracherkennung (Whisper)")));
    auto* w = new QWidget;
    auto* v = tight(w, 4);
    m_program = toQString(platform::programFileName("whisper-cli"));
    auto* top = new QHBoxLayout;
    m_programStatus = new QLabel;
    m_programStatus->setObjectName(QStringLiteral("programStatus"));
    m_programDownload = button(m_program + QStringLiteral(" herunterladen"), Importance::High);
    m_programDownload->setObjectName(QStringLiteral("programDownload"));
    top->addWidget(m_programStatus, 1);
    top->addWidget(m_programDownload);
    v->addLayout(top);
    m_programProgress = hiddenProgress();
    v->addWidget(m_programProgress);
    m_programResult = dimmed(QString());
    m_programResult->setObjectName(QStringLiteral("programResult"));
    v->addWidget(m_programResult);
    v->addWidget(vSpacer(6));
    auto* list = new QWidget;
    m_modelList = tight(list, 4);
    v->addWidget(list);
    m_modelProgress = hiddenProgress();
    v->addWidget(m_modelProgress);
    m_modelResult = dimmed(QString());
    m_modelResult->setObjectName(QStringLiteral("modelResult"));
    v->addWidget(m_modelResult);
    v->addWidget(vSpacer(4));
    v->addWidget(dimmed(QStringLiteral("Lokale Spracherkennung – keine Verbindung zum Server nötig.")));

    showProgram();
    QObject::connect(m_programDownload, &QPushButton::clicked, m_programDownload,
                     [this] { downloadProgram(); });
    rebuildModelList();
    rows->addWidget(w);
}

void RecogniserSection::showProgram()
{
    const bool present = WhisperStatus().programPresent;
    m_programStatus->setText(present ? QStringLiteral("✓  ") + m_program
                                     : QStringLiteral("✗  ") + m_program + QStringLiteral("  (fehlt)"));
    setImportance(m_programStatus, present ? colorOnline : colorOffline);
    m_programDownload->setVisible(!present);
}

void RecogniserSection::downloadProgram()
{
    m_programDownload->setEnabled(false);
    m_programProgress->setValue(0);
    m_programProgress->show();
    m_programResult->setText(QStringLiteral("Lade ") + m_program + QStringLiteral(" …"));
    QPointer<QWidget> window(m_host.window);
    runInBackground([this, window] {
        const Error err = DownloadWhisperExe([this, window](double f) {
            runIfAlive(window, [this, f] { m_programProgress->setValue(static_cast<int>(f * 1000)); });
        });
        runIfAlive(window, [this, err] {
            m_programResult->setText(err ? QStringLiteral("✗ ") + toQString(err.text())
                                         : QStringLiteral("✓ ") + m_program + QStringLiteral(" bereit"));
            m_programProgress->hide();
            showProgram();
            m_programDownload->setEnabled(true);
        });
    });
}

std::string RecogniserSection::activeModel() const
{
    return ctx().recogniser ? ctx().recogniser->getActiveSTTModel() : std::string();
}

void RecogniserSection::activateModel(const std::string& model)
{
    if (const Error err = ctx().cfg->change([&](Config& c) { c.STTModel = model; }))
        logf("[settings] Modellwahl nicht gespeichert: %s", err.text().c_str());
    if (ctx().recogniser)
        ctx().recogniser->SetActiveSTTModel(model);
    if (ctx().restartRecogniser)
        ctx().restartRecogniser();
}

void RecogniserSection::downloadModel(const STTModelDef& def, QPushButton* action)
{
    action->setEnabled(false);
    m_modelProgress->setValue(0);
    m_modelProgress->show();
    m_modelResult->setText(QStringLiteral("Lade ") + toQString(def.Filename) + QStringLiteral(" …"));
    QPointer<QWidget> window(m_host.window);
    runInBackground([this, window, def] {
        const Error err = DownloadSTTModel(def, [this, window](double f) {
            runIfAlive(window, [this, f] { m_modelProgress->setValue(static_cast<int>(f * 1000)); });
        });
        runIfAlive(window, [this, def, err] {
            if (err) {
                m_modelResult->setText(QStringLiteral("✗ ") + toQString(err.text()));
            } else {
                const std::string stored = ctx().cfg->read([](const Config& c) { return c.STTModel; });
                if (activeModel().empty() || stored.empty())
                    activateModel(def.Filename);
                m_modelResult->setText(QStringLiteral("✓ ") + toQString(def.Filename) +
                                       QStringLiteral(" heruntergeladen"));
            }
            m_modelProgress->hide();
            rebuildModelList();
        });
    });
}

void RecogniserSection::rebuildModelList()
{
    clearLayout(m_modelList);
    std::string active = activeModel();
    if (active.empty())
        active = ctx().cfg->read([](const Config& c) { return c.STTModel; });
    for (const STTModelDef& def : sttModelTable()) {
        const bool present = std::filesystem::exists(sttDir() / def.Filename);
        const bool isActive = present && def.Filename == active;
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("model:") + toQString(def.Filename));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QWidget;
        auto* tv = tight(texts, 0);
        auto* label = new QLabel(toQString(def.Label));
        QFont f = label->font();
        f.setBold(isActive);
        label->setFont(f);
        tv->addWidget(label);
        auto* note = dimmed(toQString(def.Note));
        QFont nf = note->font();
        nf.setItalic(true);
        note->setFont(nf);
        tv->addWidget(note);
        h->addWidget(texts, 1);
        QPushButton* action = nullptr;
        if (!present) {
            action = button(QStringLiteral("Laden (%1 MB)").arg(def.SizeMB), Importance::Low);
            QObject::connect(action, &QPushButton::clicked, action,
                             [this, def, action] { downloadModel(def, action); });
        } else if (isActive) {
            action = button(QStringLiteral("✓ Aktiv"), Importance::Success);
            action->setEnabled(false);
        } else {
            action = button(QStringLiteral("Aktivieren"), Importance::Medium);
            QObject::connect(action, &QPushButton::clicked, action, [this, def] {
                activateModel(def.Filename);
                m_modelResult->setText(QStringLiteral("✓ ") + toQString(def.Filename) +
                                       QStringLiteral(" aktiviert – Server neu gestartet"));
                rebuildModelList();
            });
        }
        action->setObjectName(QStringLiteral("modelAction"));
        h->addWidget(action, 0, Qt::AlignRight | Qt::AlignVCenter);
        m_modelList->addWidget(row);
        m_modelList->addWidget(separator());
    }
}

} // namespace quorax
