#pragma once

#include "config/config.h"
#include "ui/settings_window.h"

#include <QPointer>
#include <QString>

#include <array>
#include <functional>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QVBoxLayout;
class QWidget;

namespace quorax {

struct STTModelDef;

// What a section of the settings window gets from the window around it.
struct SectionHost
{
    // The window's context; lives as long as the window.
    const SettingsContext* ctx = nullptr;
    // The window: parent of dialogs, and the guard of results that background tasks post back.
    QWidget* window = nullptr;
    // Called after a section added lists or sliders to the form once it was built.
    std::function<void()> controlsAdded;
};

// One part of the settings form. The window builds every section, loads each from the configuration
// as it is when the window opens, and on "Speichern" asks each for problem(), then lets each store its
// fields into the configuration that is written, and after a successful save lets each apply what
// acts at once. A section lives as long as its window.
class SettingsSection
{
public:
    explicit SettingsSection(SectionHost host) : m_host(std::move(host)) {}
    virtual ~SettingsSection() = default;
    SettingsSection(const SettingsSection&) = delete;
    SettingsSection& operator=(const SettingsSection&) = delete;

    // Adds the section's rows to the form.
    virtual void build(QVBoxLayout* rows) = 0;
    // Shows the values of c.
    virtual void load(const Config&) {}
    // Writes the form's values into c and leaves every other field alone. Reads the form only, so that
    // it does the same each time it is called.
    virtual void store(Config&) const {}
    // Why the form cannot be saved as it is (the error dialog's text); empty when it can.
    virtual QString problem() const { return {}; }
    // After the configuration was written: what takes effect at once.
    virtual void applySaved() {}

protected:
    const SettingsContext& ctx() const { return *m_host.ctx; }
    // Runs fn on a background task; the window may be gone when it ends.
    void runInBackground(std::function<void()> fn) const;

    SectionHost m_host;
};

// "Verbindung": server address, API key and the connection test.
class ConnectionSection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;
    void load(const Config& c) override;
    void store(Config& c) const override;
    QString problem() const override;

private:
    QLineEdit* m_server = nullptr;
    QLineEdit* m_key = nullptr;
};

// "Audio": speaker, microphone and answer voice, each with its test. The server's voices join the
// voice list when they arrive; a server that cannot deliver them leaves the local voices and says why
// below the list.
class AudioSection : public SettingsSection
{
public:
    AudioSection(SectionHost host, std::function<void()> serverVoicesLoaded);
    void build(QVBoxLayout* rows) override;
    // Also asks the server of c for its voices.
    void load(const Config& c) override;
    void store(Config& c) const override;

private:
    void fillVoiceList(const std::vector<std::string>& serverLabels,
                       const std::vector<std::string>& serverNames);
    void preselectVoice();
    void fetchServerVoices(const std::string& server, const std::string& key);

    std::function<void()> m_serverVoicesLoaded;
    QComboBox* m_speakers = nullptr;
    QComboBox* m_mics = nullptr;
    QComboBox* m_voices = nullptr;
    QLabel* m_voiceListResult = nullptr;
    std::vector<std::string> m_speakerIDs, m_micIDs, m_voiceIDs;
    std::vector<std::string> m_localVoices;
    // The stored voice, selected whenever the list is filled.
    std::string m_voice;
};

// "Hintergrund": gradient, colour or photo, with the colour or the photo and its brightness.
class BackgroundSection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;
    void load(const Config& c) override;
    void store(Config& c) const override;

private:
    void rebuildDetails();
    void refreshImageLabel();

    QButtonGroup* m_choice = nullptr;
    QVBoxLayout* m_details = nullptr;
    QPointer<QLabel> m_imageLabel;
    QPointer<QPushButton> m_imageStandard;
    std::string m_type = "gradient";
    int m_colourIndex = 0;
    std::string m_imagePath;
    double m_brightness = 0.5;
};

// "Spracheingabe": whether a transcription is sent at once.
class AutoSendSection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;
    void load(const Config& c) override;
    void store(Config& c) const override;

private:
    QCheckBox* m_autoSend = nullptr;
};

// "Spracherkennung (Whisper)": the recogniser program and the models. A model choice acts at once:
// it is written, given to the recogniser and its server restarted; "Speichern" has nothing of it.
class RecogniserSection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;

private:
    void showProgram();
    void downloadProgram();
    void rebuildModelList();
    void downloadModel(const STTModelDef& def, QPushButton* action);
    // The recogniser's active model (empty without one), and the switch to another: stored in the
    // configuration, given to the recogniser, its server restarted.
    std::string activeModel() const;
    void activateModel(const std::string& model);

    QString m_program;
    QLabel* m_programStatus = nullptr;
    QPushButton* m_programDownload = nullptr;
    QProgressBar* m_programProgress = nullptr;
    QLabel* m_programResult = nullptr;
    QVBoxLayout* m_modelList = nullptr;
    QProgressBar* m_modelProgress = nullptr;
    QLabel* m_modelResult = nullptr;
};

// "Dialogmodus": the wake word and the voice detection's timing and threshold.
class WakeWordSection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;
    void load(const Config& c) override;
    void store(Config& c) const override;

private:
    void enableDetails(bool on);

    QCheckBox* m_wakeWordOn = nullptr;
    QCheckBox* m_bargeIn = nullptr; // only where the program can cancel its echo
    QLineEdit* m_wakeWord = nullptr;
    QSlider* m_silence = nullptr;
    QSlider* m_minSpeech = nullptr;
    QSlider* m_vad = nullptr;
    std::function<void(double)> m_loadSilence, m_loadMinSpeech, m_loadVad;
};

// "Textmodus": speech output in text mode and the avatar; the avatar shows or hides once saved.
class TextModeSection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;
    void load(const Config& c) override;
    void store(Config& c) const override;
    void applySaved() override;

private:
    QCheckBox* m_ttsInText = nullptr;
    QCheckBox* m_avatarVisible = nullptr;
};

// "Anzeige": dialog mode and debug mode. Neither is stored with the form: once saved, a changed check
// switches the mode or toggles the debug mode, which write themselves.
class DisplaySection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;
    void load(const Config& c) override;
    void applySaved() override;

private:
    QCheckBox* m_dialogMode = nullptr;
    QCheckBox* m_debugMode = nullptr;
    bool m_debugAtLoad = false;
};

// "Desktop-Steuerung": the rule of each kind of desktop command.
class DesktopRulesSection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;
    void load(const Config& c) override;
    void store(Config& c) const override;

private:
    // The rule of each kind, in the order of RuleKind.
    std::array<QComboBox*, kRuleKinds> m_rules{};
};

// The maker's link, the version and a word on the connection.
class InfoCardSection : public SettingsSection
{
public:
    using SettingsSection::SettingsSection;
    void build(QVBoxLayout* rows) override;
};

} // namespace quorax
