#include "net/ws_client.h"

#include "config/shared_config.h"
#include "core/log.h"
#include "core/timing.h"
#include "net/agent_events.h"
#include "net/websocket.h"

#include <QThread>
#include <QTimer>

#include <deque>
#include <mutex>

namespace quorax {
namespace {

constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
// The writer hands the socket no more while this much is still waiting to go out, so that messages
// wait in the bounded queue rather than in an unbounded socket buffer.
constexpr std::int64_t kWriteHighWater = 4 * 1024 * 1024;

class Worker;

} // namespace

struct WSClient::Core : std::enable_shared_from_this<WSClient::Core>
{
    std::shared_ptr<const SharedConfig> cfg;

    mutable std::mutex mu;
    bool connected = false;
    bool stopped = false;
    bool drainPosted = false;
    std::deque<std::string> queue;
    Worker* worker = nullptr;

    std::atomic<bool> stoppedFlag{false};
    // Lives on the owner's thread: the handlers are called there, in the order of the server's
    // messages. Posted to only under mu while not stopped, so it is never posted to once it goes.
    QObject* owner = nullptr;
    // A handler runs now (owner's thread): the owner object may not be deleted beneath it.
    bool delivering = false;

    // Installed handlers, copied at Start().
    std::function<void(const WSMessage&)> onMessage;
    std::function<void(bool)> onConnected;
    std::function<void(const QByteArray&)> onTTSAudio;
    std::function<void(const std::string&, bool)> onWakeWordResult;
    std::function<void(const std::string&)> onVoiceTranscript;
    std::function<void(DesktopCommand)> onDesktopCommand;
    std::function<platform::PlatformFacts()> readPlatformFacts;

    bool isStopped() const { return stoppedFlag.load(); }
    // Calls fn on the owner's thread, unless the client is stopped before it runs.
    template <typename Fn>
    void deliver(Fn fn)
    {
        std::lock_guard lock(mu);
        if (stopped || !owner)
            return;
        QMetaObject::invokeMethod(
            owner,
            [self = shared_from_this(), fn = std::move(fn)]() mutable {
                if (self->isStopped())
                    return;
                self->delivering = true;
                fn();
                self->delivering = false;
            },
            Qt::QueuedConnection);
    }
    std::string token() const
    {
        return cfg->read([](const Config& c) { return c.APIKey; });
    }
    // always: the message is queued even when the queue is full (the register message, without which
    // the connection is of no use).
    void offer(std::string message, bool always = false);
};

namespace {

// Runs the connect loop and the connection on the client's thread.
class Worker : public QObject
{
public:
    explicit Worker(std::shared_ptr<WSClient::Core> core) : m_core(std::move(core))
    {
        m_retry.setSingleShot(true);
        m_retry.setTimerType(Qt::PreciseTimer);
        connect(&m_retry, &QTimer::timeout, this, &Worker::attempt);
    }

    void start()
    {
        m_attempts = 0;
        attempt();
    }

    void shutdown()
    {
        m_retry.stop();
        if (m_conn) {
            m_conn->abort();
            m_conn->deleteLater();
            m_conn = nullptr;
        }
        thread()->quit();
    }

    void drain()
    {
        {
            std::lock_guard lock(m_core->mu);
            m_core->drainPosted = false;
        }
        while (m_conn && m_conn->isOpen() && m_conn->bytesToWrite() < kWriteHighWater) {
            std::string message;
            {
                std::lock_guard lock(m_core->mu);
                if (m_core->queue.empty())
                    return;
                message = std::move(m_core->queue.front());
                m_core->queue.pop_front();
            }
            m_conn->sendText(std::move(message));
        }
    }

private:
    void setConnected(bool state)
    {
        {
            std::lock_guard lock(m_core->mu);
            m_core->connected = state;
        }
        if (!m_core->isStopped() && m_core->onConnected)
            m_core->deliver([core = m_core.get(), state] { core->onConnected(state); });
    }

    void attempt()
    {
        if (m_core->isStopped())
            return;
        setConnected(false);
        if (m_core->isStopped())
            return;
        const std::string url = dialURL(m_core->cfg->read([](const Config& c) { return c.ServerURL; }));

        WebSocketConnection::Callbacks cb;
        cb.opened = [this] { opened(); };
        cb.text = [this](QByteArray text) { route(text); };
        cb.binary = [this](QByteArray data) {
            if (!m_core->isStopped() && m_core->onTTSAudio)
                m_core->deliver([core = m_core.get(), data = std::move(data)] { core->onTTSAudio(data); });
        };
        cb.closed = [this](const QString& error) { ended(error); };
        cb.written = [this] { drain(); };
        m_conn =
            new WebSocketConnection(std::move(cb), scaled(kHandshakeTimeout), kMaxInboundMessageBytes, this);
        m_conn->open(QString::fromStdString(url));
        // Read now, while the system carries on setting the connection up, rather than once it is open.
        m_facts.reset();
        if (m_core->readPlatformFacts)
            m_facts = m_core->readPlatformFacts();
    }

    void opened()
    {
        if (m_core->isStopped()) {
            m_conn->abort();
            return;
        }
        setConnected(true);
        // The register message goes behind whatever already waits, and is never dropped.
        m_core->offer(encodeRegister(m_core->token(), m_facts), true);
        drain();
    }

    void ended(const QString& error)
    {
        logf("[ws] Verbindung beendet: %s", error.toUtf8().constData());
        m_conn->deleteLater();
        m_conn = nullptr;
        if (m_core->isStopped())
            return;
        ++m_attempts;
        m_retry.start(scaled(reconnectDelay(m_attempts)));
    }

    void route(const QByteArray& text)
    {
        std::optional<WSMessage> msg = decodeWSMessage(std::string_view(text.constData(), text.size()));
        if (!msg || agent::isKeepAlive(*msg) || m_core->isStopped())
            return;
        // Three kinds of message have handlers of their own; everything else goes to OnMessage, which
        // interprets it itself.
        WSClient::Core* core = m_core.get();
        if (!agent::hasOwnHandler(*msg)) {
            if (core->onMessage)
                core->deliver([core, m = std::move(*msg)] { core->onMessage(m); });
            return;
        }
        std::optional<agent::Event> event = agent::interpret(*msg);
        if (auto* wake = std::get_if<agent::WakeWord>(&*event)) {
            if (core->onWakeWordResult)
                core->deliver([core, text = std::move(wake->text), detected = wake->detected] {
                    core->onWakeWordResult(text, detected);
                });
        } else if (auto* transcript = std::get_if<agent::VoiceTranscript>(&*event)) {
            if (core->onVoiceTranscript)
                core->deliver([core, text = std::move(transcript->text)] { core->onVoiceTranscript(text); });
        } else if (auto* command = std::get_if<agent::Command>(&*event)) {
            if (core->onDesktopCommand)
                core->deliver([core, c = std::move(command->command)]() mutable {
                    core->onDesktopCommand(std::move(c));
                });
        }
    }

    std::shared_ptr<WSClient::Core> m_core;
    WebSocketConnection* m_conn = nullptr;
    std::optional<platform::PlatformFacts> m_facts; // of the connection being made
    QTimer m_retry{this};
    int m_attempts = 0;
};

} // namespace

void WSClient::Core::offer(std::string message, bool always)
{
    std::lock_guard lock(mu);
    if (queue.size() >= kSendQueueCapacity && !always)
        return;
    queue.push_back(std::move(message));
    // Posting under the lock keeps the worker alive for the post: it is deleted only after Stop(),
    // which takes this lock first.
    if (!stopped && !drainPosted && worker) {
        drainPosted = true;
        Worker* w = worker;
        QMetaObject::invokeMethod(
            w, [w] { w->drain(); }, Qt::QueuedConnection);
    }
}

std::chrono::milliseconds reconnectDelay(int attempts)
{
    const int exponent = std::min(attempts, 6);
    const std::int64_t seconds = std::min<std::int64_t>(3LL << exponent, 60);
    return std::chrono::seconds(seconds);
}

WSClient::WSClient(std::shared_ptr<const SharedConfig> cfg) : m_core(std::make_shared<Core>())
{
    m_core->cfg = std::move(cfg);
    m_owner = std::make_unique<QObject>();
    m_core->owner = m_owner.get();
    m_thread = new QThread();
    m_thread->setObjectName(QStringLiteral("ws-client"));
    auto* worker = new Worker(m_core);
    worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, worker, &QObject::deleteLater);
    m_core->worker = worker;
}

WSClient::~WSClient()
{
    Stop();
    {
        std::lock_guard lock(m_core->mu);
        m_core->owner = nullptr;
    }
    // Destroyed from one of its own handlers: the object that handler runs on goes once it returned.
    // Calls still posted to it find the client stopped.
    if (m_core->delivering)
        m_owner.release()->deleteLater();
    if (!m_thread->isRunning() && !m_thread->isFinished()) {
        // Never started: nothing runs on the thread.
        delete m_core->worker;
        delete m_thread;
        return;
    }
    m_thread->wait();
    delete m_thread;
}

void WSClient::Start()
{
    if (m_thread->isRunning() || m_thread->isFinished() || m_core->isStopped())
        return;
    m_core->onMessage = OnMessage;
    m_core->onConnected = OnConnected;
    m_core->onTTSAudio = OnTTSAudio;
    m_core->onWakeWordResult = OnWakeWordResult;
    m_core->onVoiceTranscript = OnVoiceTranscript;
    m_core->onDesktopCommand = OnDesktopCommand;
    m_core->readPlatformFacts = ReadPlatformFacts;
    m_thread->start();
    Worker* w = m_core->worker;
    QMetaObject::invokeMethod(
        w, [w] { w->start(); }, Qt::QueuedConnection);
}

void WSClient::Stop()
{
    Worker* w = nullptr;
    {
        std::lock_guard lock(m_core->mu);
        if (m_core->stopped)
            return;
        m_core->stopped = true;
        m_core->stoppedFlag = true;
        if (m_thread->isRunning())
            w = m_core->worker;
    }
    if (w)
        QMetaObject::invokeMethod(
            w, [w] { w->shutdown(); }, Qt::QueuedConnection);
}

void WSClient::SendTask(std::string_view text)
{
    m_core->offer(encodeTask(text, m_core->token()));
}

void WSClient::SendStop(std::string_view agentId)
{
    m_core->offer(encodeStop(agentId, m_core->token()));
}

void WSClient::SendDesktopResult(const DesktopResult& result)
{
    m_core->offer(encodeDesktopResult(result, m_core->token()));
}

bool WSClient::isConnected() const
{
    std::lock_guard lock(m_core->mu);
    return m_core->connected;
}

} // namespace quorax
