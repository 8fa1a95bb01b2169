#include "audio/audio.h"
#include "platform/programs.h"
#include "tts/tts.h"
#include "ui/settings_form.h"
#include "ui/settings_sections.h"
#include "ui/widget_helpers.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorax {

using namespace settingsform;

namespace {

// A device list: "Standard" alone without devices, else the devices' names with their identifiers
// in ids.
QComboBox* deviceList(const std::shared_ptr<AudioManager>& audio, DeviceKind kind,
                      std::vector<std::string>& ids)
{
    auto* list = selectionList();
    list->addItem(QStringLiteral("Standard"));
    list->setCurrentIndex(-1);
    ids.clear();
    if (audio) {
        const std::vector<AudioDevice> devices = audio->listDevices(kind);
        if (!devices.empty()) {
            list->clear();
            for (const AudioDevice& d : devices) {
                list->addItem(toQString(d.Name));
                ids.push_back(d.ID);
            }
        }
    }
    return list;
}

// Selects the device of that name; none when it is not there, or without devices.
void selectDevice(QComboBox* list, const std::vector<std::string>& ids, const std::string& name)
{
    list->setCurrentIndex(ids.empty() ? -1 : list->findText(toQString(name), Qt::MatchExactly));
}

// The selected device's name (empty with none) and identifier (left as it is when the entry has none).
void storeDevice(const QComboBox* list, const std::vector<std::string>& ids, std::string& name,
                 std::string& id)
{
    const int at = list->currentIndex();
    name = at >= 0 ? list->currentText().toStdString() : std::string();
    if (at >= 0 && at < static_cast<int>(ids.size()))
        id = ids[static_cast<std::size_t>(at)];
}

} // namespace

AudioSection::AudioSection(SectionHost host, std::function<void()> serverVoicesLoaded)
    : SettingsSection(std::move(host)), m_serverVoicesLoaded(std::move(serverVoicesLoaded))
{}

void AudioSection::build(QVBoxLayout* rows)
{
    auto* w = new QWidget;
    auto* v = tight(w, 0);
    v->addWidget(sectionHeader(QStringLiteral("Audio")));

    m_speakers = deviceList(ctx().audio, DeviceKind::Playback, m_speakerIDs);
    m_speakers->setObjectName(QStringLiteral("speakers"));
    auto* speakerTest = button(QStringLiteral("🔊 Testen"), Importance::Low);
    auto* speakerResult = new QLabel;
    speakerResult->setObjectName(QStringLiteral("speakerResult"));
    QObject::connect(speakerTest, &QPushButton::clicked, speakerResult, [this, speakerResult] {
        speakerResult->setText(QStringLiteral("♪"));
        QPointer<QLabel> label(speakerResult);
        TextToSpeech* speech = ctx().speech;
        runInBackground([label, speech] {
            if (speech)
                speech->PlayTestTone();
            showLater(label, speech ? QStringLiteral("✓") : QStringLiteral("✗ N/A"));
        });
    });
    v->addWidget(audioFieldRow(QStringLiteral("Lautsprecher"), m_speakers, speakerTest, speakerResult));
    v->addWidget(vSpacer(8));

    m_mics = deviceList(ctx().audio, DeviceKind::Capture, m_micIDs);
    m_mics->setObjectName(QStringLiteral("mics"));
    auto* micTest = button(QStringLiteral("🎤 Testen"), Importance::Low);
    micTest->setObjectName(QStringLiteral("micTest"));
    auto* micResult = new QLabel;
    micResult->setObjectName(QStringLiteral("micResult"));
    QObject::connect(micTest, &QPushButton::clicked, micResult, [this, micResult] {
        micResult->setText(QStringLiteral("3s…"));
        QPointer<QLabel> label(micResult);
        std::shared_ptr<AudioManager> audio = ctx().audio;
        runInBackground([label, audio] {
            QString text;
            if (!audio) {
                text = QStringLiteral("✗ N/A");
            } else {
                const AudioManager::MicLevel level = audio->TestMicLevel(3);
                if (level.error)
                    text = QStringLiteral("✗ ") + toQString(level.error.text());
                else if (level.received)
                    text = QStringLiteral("✓ %1").arg(std::lround(level.peak));
                else
                    text = QStringLiteral("✗ Kein Signal!");
            }
            showLater(label, text);
        });
    });
    v->addWidget(audioFieldRow(QStringLiteral("Mikrofon"), m_mics, micTest, micResult));
    v->addWidget(vSpacer(8));

    m_voices = selectionList();
    m_voices->setObjectName(QStringLiteral("voices"));
    m_localVoices = ListTTSVoices();
    fillVoiceList({}, {});
    auto* voiceTest = button(QStringLiteral("🔊 Testen"), Importance::Low);
    auto* voiceResult = new QLabel;
    voiceResult->setObjectName(QStringLiteral("voiceResult"));
    QObject::connect(voiceTest, &QPushButton::clicked, voiceResult, [this, voiceResult] {
        voiceResult->setText(QStringLiteral("Spreche…"));
        const int at = m_voices->currentIndex();
        const std::string voice = at > 0 && at < static_cast<int>(m_voiceIDs.size())
                                      ? m_voiceIDs[static_cast<std::size_t>(at)]
                                      : "";
        QPointer<QLabel> label(voiceResult);
        TextToSpeech* speech = ctx().speech;
        runInBackground([label, voice, speech] {
            if (speech)
                speech->PlayTestVoice(voice);
            showLater(label, speech ? QStringLiteral("✓") : QStringLiteral("✗ N/A"));
        });
    });
    v->addWidget(audioFieldRow(QStringLiteral("Antwortstimme"), m_voices, voiceTest, voiceResult));
    m_voiceListResult = dimmed(QString());
    m_voiceListResult->setObjectName(QStringLiteral("voiceListResult"));
    m_voiceListResult->hide();
    v->addWidget(m_voiceListResult);
    rows->addWidget(w);
}

void AudioSection::load(const Config& c)
{
    selectDevice(m_speakers, m_speakerIDs, c.SpeakerName);
    selectDevice(m_mics, m_micIDs, c.MicName);
    m_voice = c.TTSVoice;
    preselectVoice();
    fetchServerVoices(c.ServerURL, c.APIKey);
}

void AudioSection::store(Config& c) const
{
    storeDevice(m_speakers, m_speakerIDs, c.SpeakerName, c.SpeakerID);
    storeDevice(m_mics, m_micIDs, c.MicName, c.MicID);
    const int at = m_voices->currentIndex();
    c.TTSVoice =
        at > 0 && at < static_cast<int>(m_voiceIDs.size()) ? m_voiceIDs[static_cast<std::size_t>(at)] : "";
}

void AudioSection::fetchServerVoices(const std::string& server, const std::string& key)
{
    // Before server and key are set (the first start) there is nobody to ask, and nothing to report.
    if (server.empty() || key.empty())
        return;
    // The server's voices come later, without holding up the window.
    QPointer<QWidget> window(m_host.window);
    runInBackground([this, window, server, key] {
        Result<BackendVoices> voices = fetchBackendVoiceList(server, key);
        if (!voices) {
            const QString why = toQString(voices.error().text());
            runIfAlive(window, [this, why] {
                m_voiceListResult->setText(QStringLiteral("✗ Stimmenliste des Servers nicht geladen: ") +
                                           why);
                m_voiceListResult->show();
            });
            return;
        }
        if (voices->labels.empty())
            return;
        runIfAlive(window, [this, voices = std::move(*voices)] {
            m_voiceListResult->hide();
            fillVoiceList(voices.labels, voices.names);
            if (m_serverVoicesLoaded)
                m_serverVoicesLoaded();
        });
    });
}

void AudioSection::fillVoiceList(const std::vector<std::string>& serverLabels,
                                 const std::vector<std::string>& serverNames)
{
    const QSignalBlocker block(m_voices);
    m_voices->clear();
    m_voiceIDs.clear();
    m_voices->addItem(QString::fromUtf8(platform::kStandardVoiceLabel.data(),
                                        static_cast<qsizetype>(platform::kStandardVoiceLabel.size())));
    m_voiceIDs.emplace_back();
    for (std::size_t i = 0; i < serverLabels.size() && i < serverNames.size(); ++i) {
        m_voices->addItem(QStringLiteral("☁ ") + toQString(serverLabels[i]));
        m_voiceIDs.push_back(serverNames[i]);
    }
    for (const std::string& local : m_localVoices) {
        m_voices->addItem(QStringLiteral("💻 ") + toQString(local));
        m_voiceIDs.push_back("sapi:" + local);
    }
    preselectVoice();
}

void AudioSection::preselectVoice()
{
    if (m_voice.empty()) {
        m_voices->setCurrentIndex(0);
        return;
    }
    const auto it = std::find(m_voiceIDs.begin(), m_voiceIDs.end(), m_voice);
    const int at = it == m_voiceIDs.end() ? -1 : static_cast<int>(it - m_voiceIDs.begin());
    m_voices->setCurrentIndex(at < m_voices->count() ? at : -1);
}

} // namespace quorax
