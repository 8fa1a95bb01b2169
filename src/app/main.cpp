#include "app/quorax_app.h"
#include "config/config.h"
#include "core/log.h"
#include "desktop/desktop.h"
#include "tts/tts.h"
#include "ui/theme.h"

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM (a desktop session's logout) and SIGINT run the same orderly shutdown as the tray's quit
// entry, on the GUI thread.
void routeTerminationSignals(quorax::QuoraxApp& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte;
        (void)!::read(g_signalPipe[0], &byte, 1);
        app.shutdown();
    });
    struct sigaction sa
    {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace quorax;
    installQtLogHandler();

    QApplication uiApp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorax"));
    QApplication::setDesktopFileName(QStringLiteral("com.quorax.app"));
    QApplication::setQuitOnLastWindowClosed(false);
    QuoraxTheme::install(uiApp);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorax_icon.png")));

    auto cfg = std::make_shared<SharedConfig>(LoadConfig(), configPath());
    logf("[start] Quorax Desktop %s, Konfiguration: %s", QUORAX_APP_VERSION, configPath().c_str());

    // The speech settings; the settings window applies them again after each save.
    ApplyTTSConfig(cfg->get());

    AppServices services;
    services.SpeakText = [](const std::string& text) { SpeakText(text); };
    services.StopTTS = [] { StopTTS(); };
    services.DesktopExecute = [](const DesktopCommand& cmd) { return DesktopExecute(cmd); };
    QuoraxApp app(uiApp, cfg, std::move(services));
    routeTerminationSignals(app);
    app.start();
    return uiApp.exec();
}
