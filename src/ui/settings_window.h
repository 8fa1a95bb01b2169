#pragma once

#include "config/shared_config.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QVBoxLayout;

namespace quorax {

class AudioManager;
class TaskRunner;
class TextToSpeech;
class LocalRecogniser;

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
    // Switches to dialog mode (true) or text mode (false); runs on a background task.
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
// recogniser's model choice, which acts at once. Saving checks the form, writes it, applies what acts
// at once, closes the window and runs onSaved. The window deletes itself when it closes.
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
    // (with the error above the button, the window open and nothing of the form in effect) when the
    // file cannot be written.
    bool save();

    // The background colours' names, in index order.
    static QStringList colourNames();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The server's voices arrived and replaced the voice list.
    void serverVoicesLoaded();

private:
    QWidget* buildConnection();
    QWidget* buildAudio();
    QWidget* buildBackground();
    void rebuildBackgroundDetails();
    QWidget* buildVoiceInput();
    QWidget* buildWhisper();
    void rebuildModelList();
    // The recogniser's active model (empty without one), and the switch to another: stored in the
    // configuration, given to the recogniser, its server restarted.
    std::string activeModel() const;
    void activateModel(const std::string& model);
    QWidget* buildInfoCard();
    QWidget* buildDesktopRules();
    void fillVoiceList(const std::vector<std::string>& serverLabels,
                       const std::vector<std::string>& serverNames);
    void preselectVoice();
    void refreshImageLabel();
    // Lists and sliders take the mouse wheel only when they have the focus; otherwise it scrolls the
    // form, so that scrolling over them does not change a setting.
    void guardWheel();
    // Runs fn on a background task; the window may be gone when it ends.
    void runInBackground(std::function<void()> fn);

    SettingsContext m_ctx;
    std::function<void()> m_onSaved;
    Config m_start;
    QScrollArea* m_scroll = nullptr;
    QLabel* m_saveResult = nullptr;

    QLineEdit* m_server = nullptr;
    QLineEdit* m_key = nullptr;
    QComboBox* m_speakers = nullptr;
    QComboBox* m_mics = nullptr;
    QComboBox* m_voices = nullptr;
    std::vector<std::string> m_speakerIDs, m_micIDs, m_voiceIDs;
    std::vector<std::string> m_localVoices;

    // Background
    std::string m_bgType;
    int m_colourIndex = 0;
    std::string m_imagePath;
    double m_brightness = 0.5;
    QVBoxLayout* m_bgDetails = nullptr;
    QPointer<QLabel> m_imageLabel;
    QPointer<QPushButton> m_imageStandard;

    // Voice input, modes
    QCheckBox* m_autoSend = nullptr;
    QCheckBox* m_wakeWordOn = nullptr;
    QLineEdit* m_wakeWord = nullptr;
    QSlider* m_silence = nullptr;
    QSlider* m_minSpeech = nullptr;
    QSlider* m_vad = nullptr;
    QCheckBox* m_ttsInText = nullptr;
    QCheckBox* m_avatarVisible = nullptr;
    QCheckBox* m_dialogMode = nullptr;
    QCheckBox* m_debugMode = nullptr;
    // The rule of each kind, in the order of RuleKind.
    std::array<QComboBox*, kRuleKinds> m_rules{};

    // Recogniser
    QLabel* m_programStatus = nullptr;
    QPushButton* m_programDownload = nullptr;
    QProgressBar* m_programProgress = nullptr;
    QLabel* m_programResult = nullptr;
    QVBoxLayout* m_modelList = nullptr;
    QProgressBar* m_modelProgress = nullptr;
    QLabel* m_modelResult = nullptr;
};

} // namespace quorax
