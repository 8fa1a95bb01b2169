#include "app/application.h"
#include "app/quorax_app.h"
#include "audio/audio.h"
#include "config/config.h"
#include "config/history.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/task_runner.h"
#include "desktop/command_runner.h"
#include "desktop/desktop.h"
#include "net/tls.h"
#include "platform/app_dir.h"
#include "platform/files.h"
#include "platform/platform_facts.h"
#include "platform/session.h"
#include "platform/single_instance.h"
#include "platform/termination.h"
#include "stt/stt_local.h"
#include "tts/tts.h"
#include "ui/chat_widget.h"
#include "ui/theme.h"
#include "update/update.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>

namespace quorax {
namespace {

// A second start tries this often to reach the first instance, which may still be starting.
constexpr int kActivationTries = 8;
constexpr std::chrono::milliseconds kActivationPause{150};

} // namespace

int runApplication(int argc, char** argv)
{
    installQtLogHandler();

    // A second start hands the first instance an activation request and ends without a window.
    if (!platform::claimFirstInstance()) {
        const bool sent = platform::requestActivation(kActivationTries, kActivationPause);
        logf("[start] Quorax läuft bereits – %s",
             sent ? "das Fenster wird nach vorn geholt" : "die laufende Instanz antwortet nicht");
        return 0;
    }

    platform::prepareGuiToolkit();
    QApplication uiApp(argc, argv);
    // On X11 the name also titles the toolkit's hidden client leader window: it must differ from the
    // titles of the program's own windows ("Quorax", "Quorax – Chat"), which are looked up by title.
    QApplication::setApplicationName(QStringLiteral("Quorax Desktop"));
    QApplication::setDesktopFileName(QStringLiteral("com.quorax.app"));
    QApplication::setQuitOnLastWindowClosed(false);
    QuoraxTheme::install(uiApp);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorax_icon.png")));

    // A program killed while it saved leaves its temporary file beside the saved one.
    for (const std::filesystem::path& saved : {configPath(), historyPath()}) {
        if (const std::size_t n = platform::removeAbandonedReplacements(saved))
            logf("[start] %zu unvollständige Zwischendatei(en) von %s entfernt", n,
                 platform::pathText(saved.filename()).c_str());
    }
    // A damaged configuration is set aside; the chat says so once it exists.
    std::string configNotice;
    auto cfg = std::make_shared<SharedConfig>(LoadConfig(&configNotice), configPath());
    logf("[start] Quorax Desktop %s, Konfiguration: %s, Daten: %s", QUORAX_APP_VERSION,
         platform::pathText(configPath()).c_str(), platform::pathText(appDataDir()).c_str());

    prepareTls();
    // Declared before the tasks: they outlive every task that speaks or recognises.
    TextToSpeech speech(cfg);
    LocalRecogniser recogniser;
    auto tasks = std::make_shared<TaskRunner>();

    // The recogniser server starts in the background; start-up does not wait for it.
    recogniser.SetActiveSTTModel(cfg->read([](const Config& c) { return c.STTModel; }));
    tasks->start([&recogniser, tasks = tasks.get()](DoneSignal&) { recogniser.StartWhisperServer(*tasks); },
                 "stt");

    AppServices services;
    if (Result<std::shared_ptr<AudioManager>> audio = NewAudioManager(); !audio.ok()) {
        logf("[audio] Nicht verfügbar: %s", audio.error().text().c_str());
    } else {
        services.Audio = *audio;
        const Config c = cfg->get();
        services.Audio->SetSpeakerID(c.SpeakerID);
        services.Audio->SetMicID(c.MicID);
        // Speech plays through the same device as the server's audio: what the voice dialog hears of
        // either has one delay behind what was played, and is never taken for the user.
        speech.setPlayer(newMixingSpeechPlayer(services.Audio));
    }
    services.Speech = &speech;
    services.Recogniser = &recogniser;
    services.SpeakText = [&speech](const std::string& text) { speech.SpeakText(text); };
    services.StopTTS = [&speech] { speech.StopTTS(); };
    services.DesktopExecute = [](const DesktopCommand& cmd, DoneSignal* cancel, UiElements& ui) {
        return DesktopExecute(cmd, cancel, &ui);
    };
    services.ReadPlatformFacts = [] {
        return platform::readPlatformFacts(platform::nativeDesktopPlatform());
    };
    prepareDesktopScreenshots(*tasks);
    const std::shared_ptr<AudioManager> audio = services.Audio;
    QuoraxApp app(uiApp, cfg, tasks, std::move(services));
    // On Windows this runs on a system thread that ends the process when it returns: it waits until
    // the configuration has been saved.
    platform::installTerminationHandler([&app] {
        app.shutdown();
        app.waitForShutdown(std::chrono::seconds(4));
    });
    app.start();
    // The speaker is opened once the connection is on its way (opening the sound server's device
    // takes tens of milliseconds), so that a missing or broken one is reported now.
    if (audio) {
        if (Error err = audio->StartPlayback())
            logf("[audio] Playback-Start: %s", err.text().c_str());
    }
    if (!configNotice.empty())
        app.chat()->AddMessage(kRoleStatus, configNotice);
    const std::unique_ptr<platform::ActivationServer> activation =
        platform::ActivationServer::start([&app] { app.bringToForeground(); });
    // The update check, 5 s after start; an installed update ends the program in order. A program
    // installed by the system's package manager is updated by it, not by replacing its own file.
    if (appDirs().portable) {
        tasks->start(
            [&app](DoneSignal& cancel) {
                // The chat is told on the GUI thread.
                RunUpdateTask({[&app](const std::string& t) {
                                   postToThreadOf(&app,
                                                  [&app, t] { app.chat()->AddMessage(kRoleStatus, t); });
                               },
                               [&app](const std::string& t) {
                                   postToThreadOf(&app, [&app, t] { app.chat()->SetStatus(t); });
                               },
                               [&app] { app.shutdown(); }},
                              cancel);
            },
            "update");
    } else {
        logf("[update] Installiertes Programm – Updates kommen über die Paketverwaltung");
    }
    const int code = uiApp.exec();
    if (!app.endTasks()) {
        // A task that ignores its cancel signal would use the objects after they go: the process
        // ends here, its files already saved.
        platform::releaseFirstInstance();
        StartHandedOverUpdate();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

} // namespace quorax
