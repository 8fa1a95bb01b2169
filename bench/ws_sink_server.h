#pragma once

// A WebSocket peer on a plain socket for benchmarks: answers the upgrade, then counts the bytes it
// receives, so a sender can wait until its message is on the wire.

#include <QByteArray>
#include <QCryptographicHash>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quorax::bench {

class SinkServer
{
public:
    SinkServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        ::listen(m_listen, 4);
        m_thread = std::thread([this] { run(); });
    }
    ~SinkServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        if (m_conn >= 0)
            ::shutdown(m_conn, SHUT_RDWR);
        m_thread.join();
    }
    int port() const { return m_port; }
    std::uint64_t received() const { return m_received.load(); }
    void waitFor(std::uint64_t total)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_received.load() >= total; });
    }

private:
    void run()
    {
        m_conn = ::accept(m_listen, nullptr, nullptr);
        if (m_conn < 0)
            return;
        std::string request;
        char buf[256 * 1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(m_conn, buf, sizeof buf);
            if (n <= 0)
                return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t at = request.find("Sec-WebSocket-Key: ") + 19;
        const std::string key = request.substr(at, request.find("\r\n", at) - at);
        const QByteArray accept =
            QCryptographicHash::hash(QByteArray::fromStdString(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                     QCryptographicHash::Sha1)
                .toBase64();
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                   accept.toStdString() + "\r\n\r\n";
        (void)!::write(m_conn, answer.data(), answer.size());
        for (;;) {
            const ssize_t n = ::read(m_conn, buf, sizeof buf);
            if (n <= 0)
                return;
            m_received += static_cast<std::uint64_t>(n);
            std::lock_guard lock(m_mutex);
            m_cv.notify_all();
        }
    }

    int m_listen = -1;
    int m_conn = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<std::uint64_t> m_received{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

} // namespace quorax::bench
