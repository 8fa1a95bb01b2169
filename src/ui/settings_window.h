#pragma once

#include "config/shared_config.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;

namespace quorax {

class AudioManager;
class TaskRunner;
class TextToSpeech;
class LocalRecogniser;
class SettingsSection;

// What the settings window needs of the application around it. Every member but cfg and tasks may
// be absent; the window then leaves out what it would do.
struct SettingsContext
{
    std::shared_ptr<SharedConfig> cfg;
    // Absent when the audio layer is not available: the device lists offer only "Standard".
    std::shared_ptr<AudioManager> audio;
    TaskRunner* tasks = nullptr;
    // The speech output, for the speaker and voice tests; absent: the tests report "✗ N/A".
    TextToSpeech* speech = nullptr;
    std::function<bool()> debugMode;
    std::function<void()> toggleDebug;
    // Switches to dialog mode (true) or text mode (false); called on the GUI thread after a save.
    std::function<void(bool dialogMode)> switchMode;
    std::function<void(bool visible)> setAvatarVisible;
    // The local recogniser, whose active model the model list shows and sets.
    LocalRecogniser* recogniser = nullptr;
    // Restarts the local recogniser server with the active model.
    std::function<void()> restartRecogniser;
};

// "Quorax – Einstellungen": the form over the configuration. It starts from the configuration as it
// is when the window opens; the tests of connection, speaker, microphone and voice run on background
// tasks and show their results in their rows; nothing is written until "Speichern", except the
// recogniser's model choice, which acts at once. The form is made of sections (settings_sections.h),
// each loading and storing its own fields. Saving checks the form, writes it, applies what acts at
// once, closes the window and runs onSaved. The window deletes itself when it closes.
class SettingsWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Quorax – Einstellungen";
    static constexpr int kWidth = 440;
    static constexpr int kHeight = 620;

    SettingsWindow(SettingsContext ctx, std::function<void()> onSaved, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The "Speichern" action: false (with the error dialog) when server or key is empty, and false
    // (with "❌ Speichern fehlgeschlagen: " and the reason above the button, the window open, onSaved
    // not run, and neither the file nor the shared configuration changed) when the file cannot be
    // written.
    bool save();

    // The background colours' names, in index order.
    static QStringList colourNames();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The server's voices arrived and replaced the voice list.
    void serverVoicesLoaded();

private:
    // Lists and sliders take the mouse wheel only when they have the focus; otherwise it scrolls the
    // form, so that scrolling over them does not change a setting.
    void guardWheel();
    void showSaveFailure(const Error& err);

    SettingsContext m_ctx;
    std::function<void()> m_onSaved;
    Config m_start;
    QScrollArea* m_scroll = nullptr;
    QLabel* m_saveResult = nullptr;
    // The form's sections, in the order they are shown.
    std::vector<std::unique_ptr<SettingsSection>> m_sections;
};

} // namespace quorax
