#include "ui/whisper_download_dialog.h"

#include "core/gui_thread.h"
#include "core/task_runner.h"
#include "platform/programs.h"
#include "stt/stt_download.h"
#include "ui/theme.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>

namespace quorax {
namespace {

std::atomic<int> g_installs{0};

QString rgb(Rgba c)
{
    return QStringLiteral("rgb(%1, %2, %3)").arg(c.r).arg(c.g).arg(c.b);
}

} // namespace

WhisperDownloadDialog::WhisperDownloadDialog(QApplication& app, TaskRunner& tasks, const QString& missing,
                                             QWidget* parent)
    : QWidget(parent, Qt::Window), m_app(app), m_tasks(tasks)
{
    setWindowTitle(QStringLiteral("Spracherkennung einrichten"));
    setFixedSize(420, 240);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(16, 16, 16, 16);
    box->setSpacing(6);

    auto* info =
        new QLabel(QStringLiteral("Für die Spracheingabe werden folgende Komponenten benötigt:\n\n  %1\n\n"
                                  "Diese werden neben %2 gespeichert.\n"
                                  "Danach ist die Spracheingabe sofort verfügbar.")
                       .arg(missing, QString::fromStdString(platform::programFileName("quorax"))));
    info->setWordWrap(true);
    box->addWidget(info);
    box->addSpacing(8);

    m_progress = new QProgressBar;
    m_progress->setRange(0, kProgressSteps);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    box->addWidget(m_progress);

    m_status = new QLabel(QStringLiteral("Bereit zum Herunterladen."));
    m_status->setWordWrap(true);
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(rgb(colorMuted)));
    box->addWidget(m_status);

    auto* grid = new QGridLayout;
    m_download = new QPushButton(QStringLiteral("Jetzt herunterladen"));
    m_download->setDefault(true);
    m_download->setProperty("importance", "high");
    m_download->setStyleSheet(
        QStringLiteral(
            "QPushButton { background: %1; color: white; border: none; border-radius: 6px; padding: 6px; }"
            "QPushButton:disabled { background: %2; color: %3; }")
            .arg(rgb(colorPrimary), rgb(colorButton), rgb(colorMuted)));
    m_cancel = new QPushButton(QStringLiteral("Abbrechen"));
    grid->addWidget(m_download, 0, 0);
    grid->addWidget(m_cancel, 0, 1);
    box->addLayout(grid);

    connect(m_cancel, &QPushButton::clicked, this, &QWidget::close);
    connect(m_download, &QPushButton::clicked, this, [this] {
        m_download->setEnabled(false);
        m_cancel->setEnabled(false);
        m_progress->setValue(0);
        install();
    });
}

void WhisperDownloadDialog::install()
{
    // The task outlives the window if the user closes it meanwhile: it changes the window only
    // through calls posted to the GUI thread, which check that the window still exists. The program's
    // end cancels it; the download then leaves nothing behind.
    QApplication* app = &m_app;
    QPointer<WhisperDownloadDialog> self(this);
    ++g_installs;
    const StartedTask started = m_tasks.start([app, self](DoneSignal& cancel) {
        struct Count
        {
            ~Count() { --g_installs; }
        } count;
        const auto ui = [app, self](auto fn) {
            postToThreadOf(app, [self, fn] {
                if (self)
                    fn(*self);
            });
        };
        const auto status = [&ui](QString text) {
            ui([text](WhisperDownloadDialog& d) { d.m_status->setText(text); });
        };

        const WhisperPresence presence = WhisperStatus();
        const int missing = (presence.programPresent ? 0 : 1) + (presence.modelPresent ? 0 : 1);
        const double share = missing > 0 ? 1.0 / missing : 1.0;
        double done = 0;
        const auto progressFrom = [&ui, share](double base) {
            return [&ui, share, base](double fraction) {
                const int value = static_cast<int>(std::lround((fraction * share + base) * kProgressSteps));
                ui([value](WhisperDownloadDialog& d) { d.m_progress->setValue(value); });
            };
        };

        // The error in the status line, and both buttons for another try.
        const auto failed = [&ui](const Error& err) {
            const QString text = QStringLiteral("✗ ") + QString::fromStdString(err.text());
            ui([text](WhisperDownloadDialog& d) {
                d.m_status->setText(text);
                d.m_download->setEnabled(true);
                d.m_cancel->setEnabled(true);
            });
        };

        if (!presence.programPresent) {
            status(QStringLiteral("Lade %1 …").arg(QString::fromStdString(whisperCLIPrograms().front())));
            if (Error err = DownloadWhisperExe(progressFrom(done), &cancel))
                return failed(err);
            done += share;
        }
        if (!presence.modelPresent) {
            status(QStringLiteral("Lade ggml-small.bin (466 MB) …"));
            if (Error err = DownloadWhisperModel(progressFrom(done), &cancel))
                return failed(err);
        }
        ui([](WhisperDownloadDialog& d) {
            d.m_status->setText(
                QStringLiteral("✓ Whisper einsatzbereit – bitte Mikrofon-Taste erneut drücken."));
            d.m_cancel->setText(QStringLiteral("Schließen"));
            d.m_cancel->setEnabled(true);
        });
    });
    if (!started) {
        --g_installs;
        m_status->setText(QStringLiteral("✗ Das Programm wird beendet."));
    }
}

int WhisperDownloadDialog::runningInstalls()
{
    return g_installs.load();
}

WhisperDownloadDialog* showWhisperDownloadDialog(QApplication& app, TaskRunner& tasks,
                                                 std::string_view missing, QWidget* parent)
{
    auto* dialog = new WhisperDownloadDialog(
        app, tasks, QString::fromUtf8(missing.data(), static_cast<qsizetype>(missing.size())), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return dialog;
}

} // namespace quorax
