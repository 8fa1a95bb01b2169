// A small program standing in for two builds of the client in the swap test. Built as the old
// version, it reads "stub.conf" beside itself (server address, test CA file, release key), runs the
// update task, ends in order when the update is handed over and starts the new version. Built as the
// new version, it only removes what the update left. Each step is appended to "stub.log" beside it.

#include "core/base64.h"
#include "core/task_runner.h"
#include "core/timing.h"
#include "net/maker_server.h"
#include "net/release_signature.h"
#include "net/tls.h"
#include "platform/executable.h"
#include "update/update.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QTimer>

#include <unistd.h>

#include <fstream>
#include <string>

using namespace quorax;

namespace {

std::filesystem::path g_log;

void note(const std::string& line)
{
    std::ofstream(g_log, std::ios::app) << line << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::filesystem::path dir = platform::executablePath().value().parent_path();
    g_log = dir / "stub.log";
    note(std::string("start ") + STUB_VERSION + " pid=" + std::to_string(::getpid()));
    if (std::string(STUB_VERSION) == "neu") {
        removeUpdateLeftovers();
        note("neu: Reste entfernt");
        return 0;
    }

    std::ifstream conf(dir / "stub.conf");
    std::string server, caFile, key;
    std::getline(conf, server);
    std::getline(conf, caFile);
    std::getline(conf, key);
    setMakerDownloadServerForTesting(server);
    addTrustedCertificatesForTesting(QSslCertificate::fromPath(QString::fromStdString(caFile)));
    const auto raw = decodeBase64(key).value();
    setReleasePublicKeyForTesting(std::string(raw.begin(), raw.end()));
    setTimeScaleForTesting(0.01);

    TaskRunner tasks;
    tasks.start([&app](DoneSignal& cancel) {
        UpdateTaskHooks hooks;
        hooks.statusMessage = [](const std::string& t) { note("status: " + t); };
        hooks.handedOver = [&app] {
            note("übergeben");
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        };
        RunUpdateTask(hooks, cancel);
    });
    QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    app.exec();
    tasks.shutdown();
    note("geordnet beendet");
    StartHandedOverUpdate();
    return 0;
}
