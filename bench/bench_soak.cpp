// Weeks of use, compressed into one bounded run against the development server. The application runs
// in this process with its real services (audio through a private PulseAudio whose microphone the run
// speaks into, the recogniser's stand-in program, the desktop commands on the display), the
// development server as a child process that is killed and started again for every reconnect. Its
// timers run at a tenth of their length (the reconnect delay among them).
//
// The counts of a full run, all scaled by SCALE (default 1):
//   5,000 chat turns with streamed answers, 2,000 desktop commands of every kind that is safe on a
//   shared display (in chains of ten), 300 reconnects, 200 dialog utterances through the stand-in
//   recogniser, 50 mode switches, the settings window opened and closed 50 times.
// They are spread over 50 rounds; each round ends with its chat turns, the last ones of the run, so
// that the history file can be checked against them.
//
// Prints the resident memory, open file descriptors and threads after the first round (the warm-up)
// and at the end, and checks the history file: valid JSON, exactly the last 100 user and answer
// messages as sent and answered. Exits 1 when a check fails or a step does not finish in time.
// Needs an X display, pulseaudio, espeak-ng and sox:
//   scripts/with-display build/bench/bench_soak [SCALE]    e.g. 0.05 for a short run
#include "app/quorax_app.h"
#include "audio/audio.h"
#include "bench_support.h"
#include "core/chat_message.h"
#include "core/timing.h"
#include "desktop/desktop.h"
#include "net/ws_test_support.h"
#include "platform/programs.h"
#include "stt/stt_test_support.h"
#include "support/ports.h"
#include "support/pulse_server.h"
#include "support/voice_room.h"
#include "tts/tts.h"
#include "ui/chat_widget.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>

using namespace quorax;
using namespace quorax::test;

namespace {

struct Usage
{
    double rssMiB = 0;
    double heapMiB = 0; // allocated and not freed
    int fds = 0;
    int threads = 0;
};

Usage usage()
{
    Usage u;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            u.rssMiB = std::atof(line.c_str() + 6) / 1024;
        else if (line.rfind("Threads:", 0) == 0)
            u.threads = std::atoi(line.c_str() + 8);
    }
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++u.fds;
    const struct mallinfo2 heap = mallinfo2();
    u.heapMiB = double(heap.uordblks + heap.hblkhd) / (1024 * 1024);
    return u;
}

// The development server as a child process: started, killed, counted registrations.
class DevServer
{
public:
    DevServer(quint16 port, QString key) : m_port(port), m_key(std::move(key))
    {
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this] {
            const QByteArray out = m_proc.readAllStandardOutput();
            m_registrations += int(out.count("angemeldet:"));
        });
    }
    ~DevServer() { kill(); }
    bool start()
    {
        m_proc.start(QStringLiteral(QUORAX_DEVSERVER),
                     {"--port", QString::number(m_port), "--api-key", m_key, "--fast"});
        return m_proc.waitForStarted(5000);
    }
    void kill()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(m_proc.processId()), SIGKILL);
        m_proc.waitForFinished(5000);
    }
    int registrations() const { return m_registrations; }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_port); }

private:
    QProcess m_proc;
    quint16 m_port;
    QString m_key;
    int m_registrations = 0;
};

// How many of total fall in round r of rounds, spread evenly.
int share(int total, int r, int rounds)
{
    return int(std::int64_t(total) * (r + 1) / rounds - std::int64_t(total) * r / rounds);
}

// Ten desktop commands of the kinds that are safe on a shared display.
QString commandChain(int n)
{
    return QStringLiteral(
               "/screenshot && /screenshot 640 400 && /zoom 0 0 200 120 && /move %1 300 && /cursor && "
               "/monitors && /windows && /clip Soak %2 && /clip && /shell echo soak %2")
        .arg(200 + n % 100)
        .arg(n);
}
constexpr int kCommandsPerChain = 10;

} // namespace

int main(int argc, char** argv)
{
    QApplication qapp(argc, argv);
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(scale > 0)) {
        std::fprintf(stderr, "bench_soak: SCALE must be above 0\n");
        return 2;
    }
    const auto scaledCount = [scale](int n) { return std::max(1, int(n * scale + 0.5)); };
    const int chatTurns = std::max(50, scaledCount(5000));
    const int chains = std::max(1, scaledCount(2000) / kCommandsPerChain);
    const int reconnects = scaledCount(300);
    const int utterances = scaledCount(200);
    const int modeSwitches = std::max(2, scaledCount(50)) / 2 * 2; // back in text mode at the end
    const int settings = scaledCount(50);
    const int rounds = std::min(50, std::max(1, chatTurns / 50));

    QuoraxTheme::install(qapp);
    PulseServer pulse(1);
    if (!pulse.ok()) {
        std::fprintf(stderr, "bench_soak: no sound server: %s\n", pulse.error().c_str());
        return 1;
    }
    const Bytes sentence = [] {
        Bytes out = espeakPcm("Wie spät ist es in Berlin?", "de", 16000, 1);
        out.resize(out.size() + 32000, 0);
        return out;
    }();
    SttInstall stt;
    stt.put("ggml-small.bin");
    stt.link(FAKE_WHISPER_CLI, platform::programFileName("whisper-cli"));
    setTimeScaleForTesting(0.1);

    const QString key = QStringLiteral("soak-key");
    DevServer server(freePort(), key);
    if (!server.start()) {
        std::fprintf(stderr, "bench_soak: the development server did not start\n");
        return 1;
    }

    Config c;
    c.ServerURL = server.url().toStdString();
    c.APIKey = key.toStdString();
    c.DialogMode = false;
    c.WakeWordEnabled = false;
    c.AutoSendVoice = true;
    c.SilenceMs = 500;
    c.MinSpeechMs = 300;
    c.TTSInTextMode = false;
    auto cfg = std::make_shared<SharedConfig>(c, stt.app() / "config.json");
    if (Error err = cfg->save()) {
        std::fprintf(stderr, "bench_soak: %s\n", err.text().c_str());
        return 1;
    }
    TextToSpeech tts(cfg);
    auto audio = NewAudioManager();
    if (!audio.ok() || (*audio)->StartPlayback()) {
        std::fprintf(stderr, "bench_soak: no audio\n");
        return 1;
    }
    tts.setPlayer(newMixingSpeechPlayer(*audio));
    AppServices services;
    services.Audio = *audio;
    services.Speech = &tts;
    services.Recogniser = &stt.rec();
    services.DesktopExecute = [](const DesktopCommand& cmd, DoneSignal* cancel, UiElements& ui) {
        return DesktopExecute(cmd, cancel, &ui);
    };
    auto tasks = std::make_shared<TaskRunner>();
    auto app = std::make_unique<QuoraxApp>(qapp, cfg, tasks, services);
    app->start();

    int failures = 0;
    const auto step = [&failures](bool ok, const char* what, int n) {
        if (!ok && ++failures <= 20)
            std::fprintf(stderr, "bench_soak: %s %d did not finish in time\n", what, n);
        return ok;
    };
    if (!step(bench::runUntil([&] { return server.registrations() >= 1; }, 15000), "the first registration",
              1))
        return 1;

    ChatWidget* chat = app->chat();
    // One task from the chat or the dialog: done once its answer is the last message and the run is
    // over (the run's end comes after its last fragment).
    const auto answered = [&](const QString& sent) {
        const std::string quoted = "„" + sent.toStdString() + "“";
        const ChatMessage last = chat->conversation().lastMessage();
        return last.Role == kRoleQuorax && last.Text.find(quoted) != std::string::npos &&
               last.Text.ends_with("steuern.") && !chat->agentRunning();
    };
    int chainErrors = 0;
    std::vector<QString> sentLast;
    int turn = 0, chain = 0, reconnect = 0, utterance = 0, switches = 0, opened = 0;
    Usage warm;
    QElapsedTimer clock;
    clock.start();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < share(chains, r, rounds); ++i, ++chain) {
            const QString task = commandChain(chain);
            chat->SetInput(task.toStdString());
            chat->submit();
            // The answer is the agent's message after the task's own (counting would not do: the
            // conversation lets its oldest messages go now and then).
            const MessageTime sent = chat->conversation().lastMessage().Time;
            const bool done =
                step(bench::runUntil(
                         [&] {
                             const ChatMessage last = chat->conversation().lastMessage();
                             return last.Role == kRoleQuorax && last.Time >= sent && !chat->agentRunning();
                         },
                         30000),
                     "desktop chain", chain);
            // Every command answered: the chain's last one, the shell command, with its output.
            const std::string answer = chat->conversation().lastMessage().Text;
            const bool complete = answer.find("soak " + std::to_string(chain)) != std::string::npos &&
                                  answer.ends_with("(Exit-Code 0)");
            if (done && !complete && ++chainErrors <= 5)
                std::fprintf(stderr, "bench_soak: chain %d answered: %s\n", chain, answer.c_str());
        }
        for (int i = 0; i < share(reconnects, r, rounds); ++i, ++reconnect) {
            server.kill();
            const int before = server.registrations();
            if (!server.start())
                return 1;
            step(bench::runUntil([&] { return server.registrations() > before; }, 20000), "reconnect",
                 reconnect);
        }
        for (int i = 0; i < share(settings, r, rounds); ++i, ++opened) {
            app->showSettings({});
            bench::runUntil([&] { return app->settingsWindow() && app->settingsWindow()->isVisible(); },
                            5000);
            if (SettingsWindow* w = app->settingsWindow())
                w->close();
            step(bench::runUntil(
                     [&] { return !app->settingsWindow() || !app->settingsWindow()->isVisible(); }, 5000),
                 "settings window", opened);
        }
        // The visits to dialog mode (two switches each) spread over the rounds, the utterances over
        // the visits.
        const int visits = modeSwitches / 2;
        if (share(visits, r, rounds) > 0) {
            const int dialogTurns = share(utterances, switches / 2, visits);
            app->switchToDialogMode();
            ++switches;
            for (int i = 0; i < dialogTurns; ++i, ++utterance) {
                const QString said = QStringLiteral("Sprachnachricht %1").arg(utterance);
                stt.control({{"text", said.toStdString()}});
                pulse.speak(0, sentence);
                step(bench::runUntil([&] { return answered(said); }, 30000), "dialog utterance", utterance);
            }
            app->switchToTextMode();
            ++switches;
        }
        sentLast.clear();
        for (int i = 0; i < share(chatTurns, r, rounds); ++i, ++turn) {
            const QString text = QStringLiteral("Soak-Nachricht %1 – Grüße 😀").arg(turn);
            chat->SetInput(text.toStdString());
            chat->submit();
            sentLast.push_back(text);
            step(bench::runUntil([&] { return answered(text); }, 30000), "chat turn", turn);
        }
        if (r == 0) {
            bench::runUntil([] { return false; }, 1000);
            warm = usage();
        }
        const Usage now = usage();
        std::fprintf(stderr,
                     "round %d/%d: %d turns, %d commands, %d reconnects, %d utterances, %.0f s: %.1f MiB "
                     "(heap %.1f), %d descriptors, %d threads\n",
                     r + 1, rounds, turn, chain * kCommandsPerChain, reconnect, utterance,
                     double(clock.elapsed()) / 1000, now.rssMiB, now.heapMiB, now.fds, now.threads);
    }
    bench::runUntil([] { return false; }, 3000); // the history's coalesced save, the speaker's idle close
    const Usage end = usage();

    // The history file: valid JSON, the last 100 user and answer messages of the conversation, which
    // are the last 50 chat turns as sent and answered.
    chat->conversation().flushHistory();
    std::vector<ChatMessage> kept;
    for (const ChatMessage& m : chat->conversation().messages())
        if (m.Role == kRoleUser || m.Role == kRoleQuorax)
            kept.push_back(m);
    if (kept.size() > 100)
        kept.erase(kept.begin(), kept.end() - 100);
    QFile file(QString::fromStdString(chat->conversation().historyFile().string()));
    QJsonParseError parseError{};
    const QJsonDocument doc = file.open(QIODevice::ReadOnly)
                                  ? QJsonDocument::fromJson(file.readAll(), &parseError)
                                  : QJsonDocument();
    bool historyOk = doc.isArray() && doc.array().size() == 100 && kept.size() == 100;
    for (qsizetype i = 0; historyOk && i < 100; ++i) {
        const QJsonObject o = doc.array()[i].toObject();
        const ChatMessage& m = kept[std::size_t(i)];
        historyOk = o.value("role").toString().toStdString() == m.Role &&
                    o.value("text").toString().toStdString() == m.Text;
        if (historyOk && i % 2 == 0) {
            const QString& sent = sentLast[sentLast.size() - 50 + std::size_t(i / 2)];
            historyOk = m.Role == kRoleUser && m.Text == sent.toStdString();
        }
    }

    std::printf(
        "%d chat turns, %d desktop commands, %d reconnects, %d utterances, %d mode switches, settings "
        "%d times: %.0f s\n",
        turn, chain * kCommandsPerChain, reconnect, utterance, switches, opened,
        double(clock.elapsed()) / 1000);
    std::printf("after the warm-up: %.1f MiB resident, %d descriptors, %d threads\n", warm.rssMiB, warm.fds,
                warm.threads);
    std::printf("at the end:        %.1f MiB resident, %d descriptors, %d threads (%+.1f MiB)\n", end.rssMiB,
                end.fds, end.threads, end.rssMiB - warm.rssMiB);
    std::printf("history file: %s (%s)\n",
                historyOk ? "valid, the last 100 messages as sent and answered" : "WRONG",
                parseError.error == QJsonParseError::NoError ? "JSON" : qPrintable(parseError.errorString()));
    std::printf("steps not finished in time: %d; desktop chains with a failed command: %d\n", failures,
                chainErrors);

    app->shutdown();
    app->endTasks();
    app.reset();
    tasks.reset();
    return failures == 0 && chainErrors == 0 && historyOk ? 0 : 1;
}
