#pragma once

#include <QWidget>

#include <string_view>

class QApplication;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quorax {

class TaskRunner;

// The small window that installs the recogniser: it names what is missing, and "Jetzt herunterladen"
// downloads the program and the standard model on a background task, with a progress bar and a
// status line. Ready (both buttons enabled) → installing (both disabled) → done ("Schließen") or
// failed (the error, both buttons enabled again).
class WhisperDownloadDialog : public QWidget
{
    Q_OBJECT

public:
    // The progress bar counts in thousandths.
    static constexpr int kProgressSteps = 1000;

    // The installation runs as a task of tasks.
    WhisperDownloadDialog(QApplication& app, TaskRunner& tasks, const QString& missing,
                          QWidget* parent = nullptr);

    QLabel* statusLabel() const { return m_status; }
    QProgressBar* progressBar() const { return m_progress; }
    QPushButton* downloadButton() const { return m_download; }
    QPushButton* cancelButton() const { return m_cancel; }

    // Installation tasks still running, in this process.
    static int runningInstalls();

private:
    void install();

    QApplication& m_app;
    TaskRunner& m_tasks;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_cancel = nullptr;
};

// Opens the setup window for the missing components (e.g. "ggml-small.bin (~466 MB)") and returns
// at once. The window deletes itself when closed.
WhisperDownloadDialog* showWhisperDownloadDialog(QApplication& app, TaskRunner& tasks,
                                                 std::string_view missing, QWidget* parent);

} // namespace quorax
