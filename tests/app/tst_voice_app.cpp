// The voice features of the running application against real parts: a private PulseAudio server
// (pipe microphone, null-sink speaker), speech from espeak-ng, the WebSocket server on 127.0.0.1, and
// the recogniser's stand-in program, which answers with the transcript the test sets.

#include "app/quorax_app.h"
#include "audio/audio.h"
#include "audio/echo_canceller.h"
#include "core/timing.h"
#include "desktop/desktop.h"
#include "net/ws_test_support.h"
#include "platform/programs.h"
#include "stt/stt_test_support.h"
#include "support/pulse_server.h"
#include "support/voice_room.h"
#include "tts/tts.h"
#include "ui/chat_widget.h"
#include "ui/controls.h"
#include "ui/question_window.h"
#include "ui/theme.h"
#include "voice/dialog.h"

#include <QApplication>
#include <QLabel>
#include <QStandardPaths>
#include <QtTest>

#include <cmath>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace quorax;
using namespace quorax::test;
using namespace std::chrono_literals;

namespace {

// A German sentence from espeak-ng as 16-bit mono PCM at 16 kHz, with a second of silence after it.
Bytes spokenSentence()
{
    Bytes out = espeakPcm("Wie spät ist es in Berlin?", "de", 16000, 1);
    out.resize(out.size() + 32000, 0);
    return out;
}

// Child processes of this test whose name starts with prefix.
int childrenNamed(const std::string& prefix)
{
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == static_cast<long>(::getpid()) && comm.rfind(prefix, 0) == 0)
            ++n;
    }
    return n;
}

} // namespace

class TstVoiceApp : public QObject
{
    Q_OBJECT

    std::unique_ptr<PulseServer> m_pulse;
    Bytes m_sentence;
    std::unique_ptr<SttInstall> m_stt;
    std::unique_ptr<WsTestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<SharedConfig> m_cfg;
    std::shared_ptr<AudioManager> m_audio;
    std::unique_ptr<TextToSpeech> m_tts;
    std::unique_ptr<QuoraxApp> m_app;
    std::shared_ptr<TaskRunner> m_tasks;
    // The agent's spoken answer: 30 s of German speech, 16-bit stereo at 44.1 kHz.
    Bytes m_answer;
    std::unique_ptr<VoiceRoom> m_room;

    void startApp(const std::function<void(Config&)>& adjust, bool speakAnswers = false,
                  const std::function<void(AudioManager&)>& prepareAudio = {})
    {
        Config c;
        c.ServerURL = m_server->url().toStdString();
        c.APIKey = "voice-key";
        c.DialogMode = true;
        c.WakeWordEnabled = false;
        c.AutoSendVoice = true;
        c.SilenceMs = 500;
        c.MinSpeechMs = 300;
        c.TTSInTextMode = false;
        if (adjust)
            adjust(c);
        m_cfg = std::make_shared<SharedConfig>(c, std::filesystem::path(m_dir->path().toStdString()) /
                                                      "config.json");
        QVERIFY(!m_cfg->save());
        m_tts = std::make_unique<TextToSpeech>(m_cfg);
        auto audio = NewAudioManager();
        QVERIFY(audio.ok());
        m_audio = *audio;
        if (prepareAudio)
            prepareAudio(*m_audio);
        QVERIFY(!m_audio->StartPlayback());
        m_tts->setPlayer(newMixingSpeechPlayer(m_audio));
        AppServices services;
        services.Audio = m_audio;
        services.Speech = m_tts.get();
        services.Recogniser = m_stt ? &m_stt->rec() : nullptr;
        services.DesktopExecute = [](const DesktopCommand& cmd, DoneSignal* cancel, UiElements& ui) {
            return DesktopExecute(cmd, cancel, &ui);
        };
        if (speakAnswers) {
            services.SpeakText = [tts = m_tts.get()](const std::string& text) { tts->SpeakText(text); };
            services.StopTTS = [tts = m_tts.get()] { tts->StopTTS(); };
        }
        m_tasks = std::make_shared<TaskRunner>();
        m_app = std::make_unique<QuoraxApp>(*qApp, m_cfg, m_tasks, services);
        m_app->start();
        QTRY_VERIFY_WITH_TIMEOUT(m_server->texts.size() >= 1, 10000); // registered
    }

    QStringList tasks() const
    {
        QStringList out;
        for (const QByteArray& t : m_server->texts) {
            if (t.contains("\"type\":\"task\""))
                out << QString::fromUtf8(t);
        }
        return out;
    }
    void transcript(const std::string& text) { m_stt->control({{"text", text}}); }
    void say() { m_pulse->speak(0, m_sentence); }
    bool statusShown(const QString& text)
    {
        return m_app->chat()->viewState().rows.contains("status:" + text);
    }
    void pressMic() { m_app->chat()->OnMicButton(); }

private slots:
    void initTestCase()
    {
        if (!PulseServer::available())
            QSKIP("the pulseaudio program is not installed");
        QVERIFY(!QStandardPaths::findExecutable("espeak-ng").isEmpty());
        QVERIFY(!QStandardPaths::findExecutable("sox").isEmpty());
        QuoraxTheme::install(*qApp);
        m_pulse = std::make_unique<PulseServer>(1);
        QVERIFY2(m_pulse->ok(), m_pulse->error().c_str());
        m_sentence = spokenSentence();
        QVERIFY(m_sentence.size() > 32000 + 16000);
        m_answer = spokenAnswer(30);
        QCOMPARE(m_answer.size(), std::size_t(30) * kPlaybackRate * 4);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<WsTestServer>();
        QVERIFY(m_server->listen());
        m_stt = std::make_unique<SttInstall>();
        m_stt->put("ggml-small.bin");
        m_stt->link(FAKE_WHISPER_CLI, platform::programFileName("whisper-cli"));
        transcript("Wie spät ist es in Berlin?");
    }

    void cleanup()
    {
        if (m_app)
            m_app->shutdown();
        m_app.reset();
        m_tasks.reset();
        m_tts.reset();
        m_audio.reset();
        m_server.reset();
        m_stt.reset();
        m_room.reset();
        m_pulse->pactl({"set-default-source", "mic0"});
    }

    // Dialog mode: what is said becomes a task, past the input field and what was typed there. With
    // the wake word, the wake phrase alone only opens the request, and the next utterance is sent.
    void dialogSendsWhatWasSaid_data()
    {
        QTest::addColumn<bool>("wakeWord");
        QTest::newRow("without wake word") << false;
        QTest::newRow("with wake word") << true;
    }
    void dialogSendsWhatWasSaid()
    {
        QFETCH(bool, wakeWord);
        startApp([&](Config& c) { c.WakeWordEnabled = wakeWord; });
        // The microphone opens in a task; the avatar then shows what the dialog waits for.
        QTRY_VERIFY(m_audio->IsRecording());
        QTRY_COMPARE(m_app->avatarModeShown(), wakeWord ? AvatarMode::Idle : AvatarMode::Listening);
        if (wakeWord) {
            transcript("Hallo Quorax!");
            say();
            QTRY_VERIFY_WITH_TIMEOUT(statusShown("🎤 Quorax hört…"), 15000);
            QCOMPARE(m_app->avatarModeShown(), AvatarMode::Listening);
            QCOMPARE(tasks(), QStringList());
            transcript("Wie spät ist es in Berlin?");
        }
        // Half a message typed into the chat's input field stays there.
        m_app->chat()->input()->setText(QStringLiteral("Entwurf"));
        say();
        QTRY_COMPARE_WITH_TIMEOUT(tasks().size(), 1, 15000);
        QVERIFY(tasks()[0].contains("\"text\":\"Wie spät ist es in Berlin?\""));
        QTRY_COMPARE(m_app->chat()->viewState().rows.last(), QString("user:Wie spät ist es in Berlin?"));
        QCOMPARE(m_app->chat()->input()->text(), QStringLiteral("Entwurf"));
        // The recogniser got a WAV of what was said.
        QVERIFY(!m_stt->callsStartingWith("cli").empty());
        QTRY_COMPARE(m_app->avatarModeShown(), wakeWord ? AvatarMode::Idle : AvatarMode::Listening);
    }

    // Dictation in text mode puts the transcript into the input field, and sends it when automatic
    // sending is on; the microphone is released afterwards.
    void dictationFillsTheInputField_data()
    {
        QTest::addColumn<bool>("autoSend");
        QTest::newRow("automatic sending off") << false;
        QTest::newRow("automatic sending on") << true;
    }
    void dictationFillsTheInputField()
    {
        QFETCH(bool, autoSend);
        startApp([&](Config& c) {
            c.DialogMode = false;
            c.AutoSendVoice = autoSend;
            c.DebugMode = true;
        });
        QVERIFY(!m_audio->IsRecording()); // text mode leaves the microphone closed
        pressMic();
        QVERIFY(m_app->textDictating());
        QTRY_VERIFY(m_audio->IsRecording()); // opened by the dictation's task
        QTRY_VERIFY(m_app->chat()->viewState().micActive);
        say();
        if (autoSend) {
            QTRY_COMPARE_WITH_TIMEOUT(tasks().size(), 1, 15000);
            QVERIFY(tasks()[0].contains("Wie spät ist es in Berlin?"));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(m_app->chat()->input()->text(), QString("Wie spät ist es in Berlin?"),
                                      15000);
            QCOMPARE(tasks(), QStringList());
        }
        QTRY_VERIFY(statusShown(autoSend ? "✓ [8/9] Text gesetzt, AutoSend aktiv"
                                         : "✓ [8] Text ins Eingabefeld gesetzt"));
        QVERIFY(!m_app->textDictating());
        QVERIFY(!m_audio->IsRecording());
        QTRY_VERIFY(!m_app->chat()->viewState().micActive);
    }

    // Two presses in quick succession with nothing said: the microphone is released, the button shows
    // inactive, and no task waits for an utterance.
    void dictationPressedTwiceQuickly()
    {
        startApp([](Config& c) {
            c.DialogMode = false;
            c.DebugMode = true;
        });
        pressMic();
        QTest::qWait(30);
        pressMic();
        QVERIFY(!m_app->textDictating());
        QVERIFY(!m_audio->IsRecording());
        QTRY_VERIFY(statusShown("❌ [3] utteranceCh geschlossen – kein Audio"));
        QTRY_VERIFY(!m_app->chat()->viewState().micActive);
        // A new dictation works.
        pressMic();
        say();
        QTRY_COMPARE_WITH_TIMEOUT(tasks().size(), 1, 15000);
    }

    // Without the recogniser the microphone button opens the setup dialog naming what is missing.
    void dictationWithoutRecogniserOpensTheSetup()
    {
        m_stt.reset();
        m_stt = std::make_unique<SttInstall>(); // the program, but no model
        m_stt->link(FAKE_WHISPER_CLI, platform::programFileName("whisper-cli"));
        startApp([](Config& c) { c.DialogMode = false; });
        pressMic();
        QVERIFY(!m_app->textDictating());
        QVERIFY(!m_audio->IsRecording());
        QWidget* dialog = nullptr;
        QTRY_VERIFY((dialog = [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == QStringLiteral("Spracherkennung einrichten"))
                    return w;
            return static_cast<QWidget*>(nullptr);
        }()));
        bool named = false;
        for (QLabel* l : dialog->findChildren<QLabel*>())
            named = named || l->text().contains("ggml-small.bin (~466 MB)");
        QVERIFY(named);
        dialog->close();
        delete dialog;
    }

    // Text mode and back: a new controller and loop, and what is said is sent again.
    void modeSwitchBackAndForth()
    {
        startApp({});
        QTRY_VERIFY(m_audio->IsRecording());
        m_app->switchToTextMode();
        QVERIFY(!m_audio->IsRecording());
        QVERIFY(!m_cfg->read([](const Config& c) { return c.DialogMode; }));
        m_app->switchToDialogMode();
        QTRY_VERIFY(m_audio->IsRecording());
        say();
        QTRY_COMPARE_WITH_TIMEOUT(tasks().size(), 1, 15000);
    }

    // What the server, the recogniser and the sound server can do wrong during a dialog: binary
    // audio of 0 bytes and of garbage, a recogniser that hangs past its limit while the mode is
    // switched, a microphone that disappears. Nothing crashes, the microphone is released on every
    // switch, no recogniser process stays behind, and the dialog works again afterwards.
    void badInputDuringTheDialog()
    {
        // A second microphone, chosen in the settings, that will go away.
        QCOMPARE(
            m_pulse->pactl({"load-module", "module-pipe-source", "source_name=gone",
                            "file=" + m_dir->filePath("gone.fifo").toStdString(), "format=s16le",
                            "rate=16000", "channels=1", "source_properties=device.description=QuoraxGone"}),
            0);
        startApp({}, false, [](AudioManager& audio) {
            for (const AudioDevice& d : audio.listDevices(DeviceKind::Capture))
                if (d.Name == "QuoraxGone")
                    audio.SetMicID(d.ID);
        });
        QVERIFY(m_audio->MicID().size() > 0);
        QTRY_VERIFY(m_audio->IsRecording());

        QWebSocket* client = m_server->last();
        client->sendBinaryMessage(QByteArray());
        QByteArray garbage(64 * 1024, '\0');
        for (int i = 0; i < garbage.size(); ++i)
            garbage[i] = static_cast<char>((i * 7919) ^ (i >> 3));
        client->sendBinaryMessage(garbage);
        client->sendBinaryMessage(QByteArray("RIFF\x10\0\0\0WAVE", 12)); // a header cut short

        // The chosen microphone disappears mid-dialog; the switch to text mode still releases it.
        std::string modules;
        QCOMPARE(m_pulse->pactl({"list", "short", "modules"}, &modules), 0);
        std::string moduleId;
        for (const QString& line : QString::fromStdString(modules).split('\n'))
            if (line.contains("source_name=gone"))
                moduleId = line.section('\t', 0, 0).toStdString();
        QVERIFY(!moduleId.empty());
        QCOMPARE(m_pulse->pactl({"unload-module", moduleId}), 0);
        QTest::qWait(300);
        m_app->switchToTextMode();
        QVERIFY(!m_audio->IsRecording());

        // Back in dialog mode the default microphone is used; a recogniser that hangs is given up
        // at its (shortened) limit and its process ended, also when the mode is switched meanwhile.
        m_stt->control({{"text", "Wie spät ist es in Berlin?"}, {"cli_mode", "hang"}});
        setTimeScaleForTesting(0.1);
        m_app->switchToDialogMode();
        QTRY_VERIFY(m_audio->IsRecording());
        say();
        QTRY_VERIFY_WITH_TIMEOUT(!m_stt->callsStartingWith("cli").empty(), 15000);
        QCOMPARE(childrenNamed("whisper"), 1);
        m_app->switchToTextMode();
        QVERIFY(!m_audio->IsRecording());
        QTRY_COMPARE_WITH_TIMEOUT(childrenNamed("whisper"), 0, 10000);
        setTimeScaleForTesting(1.0);
        QCOMPARE(tasks(), QStringList());

        transcript("Wie spät ist es in Berlin?");
        m_app->switchToDialogMode();
        QTRY_VERIFY(m_audio->IsRecording());
        say();
        QTRY_COMPARE_WITH_TIMEOUT(tasks().size(), 1, 15000);
        QVERIFY(tasks()[0].contains("\"text\":\"Wie spät ist es in Berlin?\""));
    }

private:
    // A room whose microphone hears the loudspeaker: the speaker's monitor is played into the room
    // 150 ms late, and so is the user's own microphone (the pipe source that say() feeds); the
    // program records the room. Modules are unloaded in cleanup().
    void openRoom()
    {
        m_room = std::make_unique<VoiceRoom>(*m_pulse);
        QVERIFY2(m_room->ok(), m_room->error().c_str());
    }

    // The server's messages of a kind, e.g. "control".
    QStringList sentOfType(const char* type) const
    {
        QStringList out;
        for (const QByteArray& t : m_server->texts) {
            if (t.contains(QByteArray("\"type\":\"") + type + "\""))
                out << QString::fromUtf8(t);
        }
        return out;
    }

    // Starts an answer as a server does: "started", its text (spoken by the program after
    // "finished"), then its audio in WAV messages of half a second, one every half second.
    void sendAnswer(int seconds)
    {
        QWebSocket* client = m_server->last();
        client->sendTextMessage(QStringLiteral("{\"type\":\"agent_event\",\"event\":\"started\"}"));
        client->sendTextMessage(
            QStringLiteral("{\"type\":\"status\",\"highlight\":true,\"message\":"
                           "\"Es ist zwölf Uhr mittags, und in Berlin scheint die Sonne.\"}"));
        const std::size_t bytes = std::size_t(seconds) * kPlaybackRate * 4;
        const std::size_t chunk = kPlaybackRate / 2 * 4;
        for (std::size_t at = 0, i = 0; at < bytes; at += chunk, ++i) {
            const QByteArray piece = wavMessage(m_answer, at, std::min(chunk, bytes - at));
            QTimer::singleShot(int(i) * 500, client, [client, piece] { client->sendBinaryMessage(piece); });
        }
        QTimer::singleShot(seconds * 1000, client, [client] {
            client->sendTextMessage(QStringLiteral("{\"type\":\"agent_event\",\"event\":\"finished\"}"));
        });
    }

    // Records the loudspeaker and the user's own microphone side by side while fn runs.
    std::pair<Bytes, Bytes> recordSpeakerAndUser(const std::function<void()>& fn)
    {
        const std::string spk = m_pulse->dir() + "/spk.raw", user = m_pulse->dir() + "/user.raw";
        const auto parec = [](const char* device) {
            return std::vector<std::string>{"parec",        device,  "--format=s16le",   "--rate=16000",
                                            "--channels=1", "--raw", "--latency-msec=10"};
        };
        const pid_t a = m_pulse->startChild(parec("--device=spk.monitor"), spk);
        const pid_t b = m_pulse->startChild(parec("--device=mic0"), user);
        fn();
        m_pulse->stopChild(a);
        m_pulse->stopChild(b);
        return {readFile(spk), readFile(user)};
    }

    // The first and the last 10 ms of a 16 kHz recording above a level, in ms from its start; -1 when none.
    static std::pair<int, int> soundSpan(const Bytes& pcm, double level = 300)
    {
        int first = -1, last = -1;
        for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
            if (frameLevel(pcm.data() + at, 320) > level) {
                if (first < 0)
                    first = int(at / 32);
                last = int(at / 32) + 10;
            }
        }
        return {first, last};
    }

    // The loudest 10 ms of the room while fn runs (16-bit level), as a second recording hears it.
    double roomPeak(const std::function<void()>& fn)
    {
        const std::string file = m_pulse->dir() + "/room.raw";
        const pid_t rec = m_pulse->startChild(
            {"parec", "--device=room.monitor", "--format=s16le", "--rate=16000", "--channels=1", "--raw"},
            file);
        fn();
        m_pulse->stopChild(rec);
        const Bytes pcm = readFile(file);
        double peak = 0;
        for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320)
            peak = std::max(peak, frameLevel(pcm.data() + at, 320));
        return peak;
    }

    static QByteArray wavMessage(const Bytes& pcm, std::size_t from, std::size_t size)
    {
        Bytes wav = BuildWAVHeader(size);
        wav.insert(wav.end(), pcm.begin() + std::ptrdiff_t(from), pcm.begin() + std::ptrdiff_t(from + size));
        return QByteArray(reinterpret_cast<const char*>(wav.data()), static_cast<qsizetype>(wav.size()));
    }

    // Afterwards the program listens again: the user's next request, said into the room, is sent.
    void nextRequestIsHeard()
    {
        QVERIFY(!m_app->chat()->viewState().ttsSpeaking);
        say();
        QTRY_COMPARE_WITH_TIMEOUT(tasks().size(), 1, 15000);
        QVERIFY(tasks()[0].contains("\"text\":\"Wie spät ist es in Berlin?\""));
    }

private slots:
    // The agent's spoken answer is played into the room while the microphone is open: neither the
    // server's audio (one WAV message, or many small ones as they stream in) nor the answer text the
    // program speaks itself becomes an utterance, a recogniser call or a task, wherever "finished"
    // falls. The avatar speaks while the server's audio plays and listens afterwards.
    void neverHearsItsOwnSound_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("statusText");
        QTest::addColumn<int>("chunkMs"); // 0: one message
        QTest::addColumn<QString>("finished");
        QTest::newRow("2 s, text, one message, finished after") << 2 << true << 0 << "after";
        QTest::newRow("2 s, streamed, finished before") << 2 << false << 250 << "before";
        QTest::newRow("11 s, one message, finished during") << 11 << false << 0 << "during";
        QTest::newRow("11 s, text, streamed, finished after") << 11 << true << 200 << "after";
        QTest::newRow("30 s, streamed, finished during") << 30 << false << 500 << "during";
        QTest::newRow("30 s, text, one message, finished before") << 30 << true << 0 << "before";
    }
    void neverHearsItsOwnSound()
    {
        QFETCH(int, seconds);
        QFETCH(bool, statusText);
        QFETCH(int, chunkMs);
        QFETCH(QString, finished);
        openRoom();
        startApp([](Config& c) { c.TTSVoice = ""; }, true);
        QTRY_VERIFY(m_audio->IsRecording());
        QTRY_COMPARE(m_app->avatarModeShown(), AvatarMode::Listening);

        const std::size_t bytes = std::size_t(seconds) * kPlaybackRate * 4;
        QVERIFY(m_answer.size() >= bytes);
        QWebSocket* client = m_server->last();
        const auto send = [client](const char* json) { client->sendTextMessage(QString::fromUtf8(json)); };
        const auto sendFinished = [send] { send("{\"type\":\"agent_event\",\"event\":\"finished\"}"); };
        QElapsedTimer clock;
        const double peak = roomPeak([&] {
            send("{\"type\":\"agent_event\",\"event\":\"started\"}");
            if (statusText)
                send("{\"type\":\"status\",\"highlight\":true,\"message\":\"Es ist zwölf Uhr.\"}");
            if (finished == "before")
                sendFinished();
            clock.start();
            if (chunkMs == 0) {
                client->sendBinaryMessage(wavMessage(m_answer, 0, bytes));
            } else {
                // Streamed as a server makes it: a piece every chunkMs, each its own WAV file.
                const std::size_t chunk = std::size_t(chunkMs) * kPlaybackRate / 1000 * 4;
                for (std::size_t at = 0, i = 0; at < bytes; at += chunk, ++i) {
                    const QByteArray piece = wavMessage(m_answer, at, std::min(chunk, bytes - at));
                    QTimer::singleShot(int(i) * chunkMs, client,
                                       [client, piece] { client->sendBinaryMessage(piece); });
                }
            }
            const int ms = seconds * 1000;
            if (finished == "during")
                QTimer::singleShot(ms / 2, client, sendFinished);
            else if (finished == "after")
                QTimer::singleShot(ms + 1000, client, sendFinished);
            QTest::qWait(ms * 3 / 4);
            QCOMPARE(m_app->avatarModeShown(), AvatarMode::Speaking);
            QTest::qWait(ms / 4 + 1200);
            // A starved audio thread on a busy machine plays late; the room stays muted until it has.
            QTRY_VERIFY_WITH_TIMEOUT(!m_audio->soundActivity()->audible(), 20000 + ms);
            QTRY_VERIFY_WITH_TIMEOUT(!m_app->chat()->viewState().ttsSpeaking, 20000);
        });
        QVERIFY2(peak > 20 * 150,
                 qPrintable(QString("the room heard the answer at level %1 only").arg(peak)));
        QTRY_COMPARE_WITH_TIMEOUT(m_app->avatarModeShown(), AvatarMode::Listening, 10000);
        QTest::qWait(1500); // longer than the silence that cuts an utterance
        QCOMPARE(m_stt->callsStartingWith("cli"), std::vector<std::string>());
        QCOMPARE(tasks(), QStringList());
        nextRequestIsHeard();
    }

    // In the dialog a question of the desktop rules is spoken through the speaker, which the program
    // does not hear, and "ja" or "nein" said into the room answers it, without the wake word; what
    // is said to answer goes nowhere else.
    void questionsAreAnsweredByVoice_data()
    {
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("runs");
        QTest::newRow("ja") << "Ja, bitte." << true;
        QTest::newRow("nein") << "Nein!" << false;
    }
    void questionsAreAnsweredByVoice()
    {
        QFETCH(QString, said);
        QFETCH(bool, runs);
        openRoom();
        startApp(
            [](Config& c) {
                c.TTSVoice = "";
                c.WakeWordEnabled = true;
                c.Rules[RuleKind::Shell] = DesktopRule::Ask;
            },
            true);
        QTRY_VERIFY(m_audio->IsRecording());
        const QString marker = m_dir->filePath(QStringLiteral("marker"));
        const QString command = QStringLiteral("{\"type\":\"desktop_command\",\"action\":\"shell_exec\","
                                               "\"request_id\":\"v1\",\"cmd\":\"touch '%1'\"}")
                                    .arg(marker);
        const double peak = roomPeak([&] {
            m_server->last()->sendTextMessage(command);
            QTRY_VERIFY(m_app->questionWindow());
            QTRY_VERIFY_WITH_TIMEOUT(m_audio->soundActivity()->audible(), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!m_audio->soundActivity()->audible(), 20000);
        });
        QVERIFY2(peak > 20 * 150,
                 qPrintable(QString("the room heard the question at level %1 only").arg(peak)));
        QTest::qWait(800); // longer than the silence that cuts an utterance
        QCOMPARE(m_stt->callsStartingWith("cli"), std::vector<std::string>());
        QVERIFY(m_app->questionWindow());

        transcript(said.toStdString());
        say();
        const auto result = [this] {
            for (const QByteArray& t : m_server->texts)
                if (t.contains("\"request_id\":\"v1\""))
                    return t;
            return QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!result().isEmpty(), 15000);
        QVERIFY2(result().contains(runs ? "\"error\":\"\"" : "\"error\":\"Vom Benutzer abgelehnt\""),
                 result().constData());
        QCOMPARE(QFile::exists(marker), runs);
        QTRY_VERIFY(!m_app->questionWindow());
        QCOMPARE(tasks(), QStringList());
    }

    // The settings window's test sounds (the tone and a voice sample) are the program's own sound too.
    void testSoundsAreNotHeard()
    {
        openRoom();
        startApp([](Config& c) { c.TTSVoice = ""; });
        QTRY_VERIFY(m_audio->IsRecording());
        const double peak = roomPeak([this] {
            TaskRunner sounds;
            sounds.start([this](DoneSignal&) {
                m_tts->PlayTestTone();
                m_tts->PlayTestVoice("");
            });
            QTRY_COMPARE_WITH_TIMEOUT(sounds.running(), std::size_t(0), 20000);
        });
        QVERIFY2(peak > 20 * 150,
                 qPrintable(QString("the room heard the sounds at level %1 only").arg(peak)));
        QTest::qWait(1500);
        QCOMPARE(m_stt->callsStartingWith("cli"), std::vector<std::string>());
        QCOMPARE(tasks(), QStringList());
        nextRequestIsHeard();
    }

    // Interrupting by speaking, in the room whose microphone hears the speaker. The answer alone
    // (the server's audio, then its text spoken by the program), however loud and long, interrupts
    // nothing and is heard to its end. The user who says "Stopp, warte mal" 2 s into a long answer
    // silences the speaker at once, the server is asked to stop, and what was said is the next task;
    // the rest of the answer's audio is dropped (an earlier answer of the conversation was heard to
    // its end). Speech right at the answer's end (as its text is being spoken) or in its echo's tail
    // is sent once, neither lost nor twice.
    void speakingOverTheAnswer_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("userAtMs"); // -1: the user says nothing
        QTest::addColumn<bool>("stops");
        QTest::newRow("the answer alone, 20 s") << 20 << -1 << false;
        QTest::newRow("Stopp 2 s into a long answer") << 30 << 2000 << true;
        QTest::newRow("at the answer's end") << 6 << 5700 << false;
        QTest::newRow("in the echo's tail") << 6 << 6150 << false;
    }
    void speakingOverTheAnswer()
    {
        QFETCH(int, seconds);
        QFETCH(int, userAtMs);
        QFETCH(bool, stops);
        QVERIFY(echoCancellationAvailable());
        openRoom();
        const Bytes stopp = espeakPcm("Stopp, warte mal", "de+f3", 16000, 1);
        startApp(
            [](Config& c) {
                c.TTSVoice = "";
                c.BargeIn = true;
            },
            true);
        QTRY_VERIFY(m_audio->IsRecording());
        QTRY_COMPARE(m_app->avatarModeShown(), AvatarMode::Listening);
        // The user asks; the answer comes. (The room's loopbacks take a few seconds after the
        // microphone opens before they pass the user's voice.)
        QTest::qWait(3000);
        nextRequestIsHeard();
        m_server->texts.clear();
        const std::size_t heardBefore = m_stt->callsStartingWith("cli").size();
        transcript("Stopp, warte mal");

        if (stops) {
            // An earlier answer of the conversation, heard to its end: the canceller has found the room
            // (the first answer after the start is interruptible only once it has, see the README).
            sendAnswer(4);
            QTest::qWait(4000);
            QTRY_VERIFY_WITH_TIMEOUT(!m_app->chat()->viewState().ttsSpeaking, 20000);
            QTRY_VERIFY_WITH_TIMEOUT(!m_audio->soundActivity()->audible(), 20000);
            QCOMPARE(sentOfType("control"), QStringList());
            QCOMPARE(tasks(), QStringList());
        }

        QElapsedTimer clock;
        const auto [speaker, user] = recordSpeakerAndUser([&] {
            clock.start();
            sendAnswer(seconds);
            if (userAtMs >= 0)
                QTimer::singleShot(userAtMs, m_server.get(), [&] { m_pulse->speak(0, stopp); });
            if (stops) {
                QTRY_COMPARE_WITH_TIMEOUT(sentOfType("control").size(), 1, userAtMs + 5000);
                QTest::qWait(1500);
            } else {
                QTest::qWait(seconds * 1000 + 1500);
                QTRY_VERIFY_WITH_TIMEOUT(!m_app->chat()->viewState().ttsSpeaking, 20000);
                QTRY_VERIFY_WITH_TIMEOUT(!m_audio->soundActivity()->audible(), 20000);
            }
        });
        const auto [speakerFrom, speakerTo] = soundSpan(speaker);
        QVERIFY2(speakerFrom >= 0, "the answer was not played");
        if (userAtMs < 0) {
            // Played and spoken to its end, nothing interrupted, nothing heard.
            QVERIFY2(speakerTo - speakerFrom > (seconds - 2) * 1000,
                     qPrintable(QString("played from %1 to %2 ms").arg(speakerFrom).arg(speakerTo)));
            QTest::qWait(1500);
            QCOMPARE(sentOfType("control"), QStringList());
            QCOMPARE(m_stt->callsStartingWith("cli").size(), heardBefore);
            QCOMPARE(tasks(), QStringList());
            transcript("Wie spät ist es in Berlin?");
            nextRequestIsHeard();
            return;
        }
        const int userFrom = soundSpan(user).first;
        QVERIFY2(userFrom >= 0, "the user's speech was not recorded");
        if (stops) {
            qInfo("the user spoke at %d ms, the speaker fell silent at %d ms", userFrom, speakerTo);
            QVERIFY2(speakerTo - userFrom <= 700,
                     qPrintable(QString("the user spoke at %1 ms, the speaker fell silent at %2 ms")
                                    .arg(userFrom)
                                    .arg(speakerTo)));
            QVERIFY2(sentOfType("control")[0].contains("\"action\":\"stop\""),
                     qPrintable(sentOfType("control")[0]));
        }
        QTRY_COMPARE_WITH_TIMEOUT(tasks().size(), 1, 15000);
        QVERIFY2(tasks()[0].contains("\"text\":\"Stopp, warte mal\""), qPrintable(tasks()[0]));
        QTRY_COMPARE_WITH_TIMEOUT(m_app->avatarModeShown(), AvatarMode::Listening, 5000);
        if (stops) {
            // The stop request went before the task; the rest of the answer stays silent.
            const int stopAt = int(m_server->texts.indexOf(sentOfType("control")[0].toUtf8()));
            const int taskAt = int(m_server->texts.indexOf(tasks()[0].toUtf8()));
            QVERIFY(stopAt >= 0 && stopAt < taskAt);
            QVERIFY(!m_audio->soundActivity()->audible());
        }
        QTest::qWait(2000);
        QCOMPARE(tasks().size(), 1);
        QCOMPARE(m_stt->callsStartingWith("cli").size(), heardBefore + 1);
    }

    // What keeps the answer from interrupting itself is the canceller: the same room with its signal
    // passed through unchanged does interrupt.
    void theCancellerTakesTheEchoOut_data()
    {
        QTest::addColumn<bool>("bypassed");
        QTest::addColumn<int>("seconds");
        QTest::newRow("cancelled") << false << 20;
        QTest::newRow("bypassed") << true << 8;
    }
    void theCancellerTakesTheEchoOut()
    {
        struct PassThrough : EchoCanceller
        {
            void process(const std::int16_t* mic, const std::int16_t*, std::int16_t* out) override
            {
                std::memmove(out, mic, kFrameSamples * sizeof(std::int16_t));
            }
            std::string_view name() const override { return "none"; }
            int delayMs() const override { return 0; }
            bool ready() const override { return true; }
        };
        QFETCH(bool, bypassed);
        QFETCH(int, seconds);
        QVERIFY(echoCancellationAvailable());
        openRoom();
        Config c;
        c.BargeIn = true;
        c.SilenceMs = 500;
        c.MinSpeechMs = 300;
        auto cfg = std::make_shared<SharedConfig>(c, std::filesystem::path(m_dir->path().toStdString()) /
                                                         "config.json");
        auto audio = NewAudioManager();
        QVERIFY(audio.ok());
        QVERIFY(!(*audio)->StartPlayback());
        std::atomic<int> interruptions{0};
        DialogObserver observer;
        observer.Interrupted = [&] { ++interruptions; };
        auto queue = std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity);
        auto ctrl = DialogController::create(*audio, cfg, observer, queue);
        ctrl->allowInterrupting([bypassed](int knownDelayMs) -> std::unique_ptr<EchoCanceller> {
            if (bypassed)
                return std::make_unique<PassThrough>();
            return newEchoCanceller(knownDelayMs);
        });
        QVERIFY(!ctrl->StartListening());
        QTest::qWait(300);
        const std::size_t bytes = std::size_t(seconds) * kPlaybackRate * 4, chunk = kPlaybackRate / 2 * 4;
        for (std::size_t at = 0; at < bytes; at += chunk)
            (*audio)->PlayPCM(Bytes(m_answer.begin() + std::ptrdiff_t(at),
                                    m_answer.begin() + std::ptrdiff_t(std::min(bytes, at + chunk))));
        QTest::qWait(seconds * 1000 + 1000);
        QTRY_VERIFY_WITH_TIMEOUT(!(*audio)->soundActivity()->audible(), 20000);
        ctrl->Stop();
        QVERIFY(!(*audio)->soundActivity()->reference()->enabled());
        if (bypassed) {
            QVERIFY(interruptions > 0);
        } else {
            QCOMPARE(interruptions.load(), 0);
            QCOMPARE(queue->size(), std::size_t(0));
        }
        (*audio)->Close();
    }

    // With interrupting on, ending the answer another way leaves nothing behind: switching to text
    // mode closes the microphone and switches the echo reference off; the emergency stop asks the
    // server to stop and the dialog goes on listening; dictation in text mode does not interrupt. No
    // task of the voice waits afterwards, and nothing is sent as a task.
    void otherEndsOfTheAnswer_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("mode switch") << "mode switch";
        QTest::newRow("emergency stop") << "emergency stop";
        QTest::newRow("dictation") << "dictation";
    }
    void otherEndsOfTheAnswer()
    {
        QFETCH(QString, how);
        openRoom();
        startApp([](Config& c) {
            c.TTSVoice = "";
            c.BargeIn = true;
        });
        QTRY_VERIFY(m_audio->IsRecording());
        sendAnswer(6);
        QTest::qWait(2000);
        QVERIFY(m_audio->soundActivity()->reference()->enabled());
        if (how == "mode switch") {
            m_app->switchToTextMode();
            QVERIFY(!m_audio->IsRecording());
            QVERIFY(!m_audio->soundActivity()->reference()->enabled());
        } else if (how == "emergency stop") {
            m_app->haltDesktop();
            QTRY_COMPARE(sentOfType("control").size(), 1);
            m_app->resumeDesktop();
            QVERIFY(m_audio->IsRecording());
        } else {
            m_app->switchToTextMode();
            pressMic();
            QTRY_VERIFY(m_audio->IsRecording());
            QVERIFY(!m_audio->soundActivity()->reference()->enabled());
            QTest::qWait(1000);
            pressMic();
            QTRY_VERIFY(!m_audio->IsRecording());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!m_audio->soundActivity()->audible(), 20000);
        QTest::qWait(1500);
        QCOMPARE(tasks(), QStringList());
        QCOMPARE(m_stt->callsStartingWith("cli"), std::vector<std::string>());
        QTRY_COMPARE(m_tasks->running("speech"), std::size_t(0));
        QTRY_COMPARE(m_tasks->running("voice"), std::size_t(how == "emergency stop" ? 1 : 0));
        if (how == "emergency stop")
            nextRequestIsHeard();
    }
};

QTEST_MAIN(TstVoiceApp)
#include "tst_voice_app.moc"
