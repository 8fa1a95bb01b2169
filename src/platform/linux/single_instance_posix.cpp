#include "platform/single_instance.h"

#include "core/log.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace quorax::platform {
namespace {

// The folder of the lock and the socket: the session's runtime folder when it is set and ours,
// else a folder of our own in /tmp that nobody else can enter. Empty when neither is usable.
std::string instanceDir()
{
    const uid_t uid = ::getuid();
    struct stat st
    {};
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
            return xdg;
    }
    const std::string dir = "/tmp/quorax-" + std::to_string(uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        return {};
    return dir;
}

std::string lockPath()
{
    const std::string dir = instanceDir();
    return dir.empty() ? std::string() : dir + "/quorax-desktop-v1.lock";
}

std::string socketPath()
{
    const std::string dir = instanceDir();
    return dir.empty() ? std::string() : dir + "/quorax-desktop-v1.sock";
}

class LocalActivationServer : public ActivationServer
{
public:
    explicit LocalActivationServer(std::function<void()> action) : m_action(std::move(action))
    {
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] { accept(); });
        m_retry.setInterval(500);
        QObject::connect(&m_retry, &QTimer::timeout, &m_server, [this] { listen(); });
        listen();
    }

private:
    void listen()
    {
        const QString path = QString::fromStdString(socketPath());
        if (path.isEmpty())
            return;
        // The claim is ours: a socket file there was left by a killed instance.
        QLocalServer::removeServer(path);
        if (m_server.listen(path)) {
            m_retry.stop();
            return;
        }
        if (!m_retry.isActive()) {
            logf("[instanz] Aktivierungs-Socket nicht verfügbar: %s",
                 m_server.errorString().toStdString().c_str());
            m_retry.start();
        }
    }

    void accept()
    {
        while (QLocalSocket* s = m_server.nextPendingConnection()) {
            QPointer<QLocalSocket> socket(s);
            QObject::connect(s, &QLocalSocket::readyRead, s, [this, socket] {
                if (!socket)
                    return;
                const QByteArray request = socket->read(16);
                socket->disconnect();
                socket->abort();
                socket->deleteLater();
                if (!request.isEmpty() && m_action)
                    m_action();
            });
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            // A client that sends nothing is not kept.
            QTimer::singleShot(2000, s, [socket] {
                if (socket)
                    socket->abort();
            });
        }
    }

    std::function<void()> m_action;
    QLocalServer m_server;
    QTimer m_retry;
};

// Open, and locked, while this process holds the claim.
int lockFd = -1;

} // namespace

bool claimFirstInstance()
{
    if (lockFd >= 0)
        return true;
    const std::string path = lockPath();
    if (path.empty()) {
        logf("[instanz] Kein Ordner für die Instanzsperre – Mehrfachstart wird nicht erkannt");
        return true;
    }
    // Not inherited by child processes: one that outlived the program would hold the claim.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logf("[instanz] Instanzsperre nicht möglich: %s", std::strerror(errno));
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return false;
        logf("[instanz] Instanzsperre nicht möglich: %s", std::strerror(err));
        return true;
    }
    lockFd = fd; // held until the process ends
    return true;
}

bool requestActivation(int tries, std::chrono::milliseconds pause)
{
    static constexpr char request[] = "show\n";
    const std::string path = socketPath();
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < tries; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(pause);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            const ssize_t n = ::send(fd, request, 5, MSG_NOSIGNAL);
            ::close(fd);
            return n == 5;
        }
        ::close(fd);
    }
    return false;
}

void releaseFirstInstance()
{
    if (lockFd >= 0) {
        ::close(lockFd);
        lockFd = -1;
    }
}

std::unique_ptr<ActivationServer> ActivationServer::start(std::function<void()> action)
{
    return std::make_unique<LocalActivationServer>(std::move(action));
}

} // namespace quorax::platform
