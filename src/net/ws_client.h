#pragma once

#include "net/ws_messages.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QObject;
class QThread;

namespace quorax {

class SharedConfig;

// Capacity of the outbound queue; a message offered while it is full is dropped.
inline constexpr std::size_t kSendQueueCapacity = 64;

// The wait before connection attempt number `attempts` + 1: 6, 12, 24, 48, then 60 seconds (before
// scaling for tests).
std::chrono::milliseconds reconnectDelay(int attempts);

// The connection to the agent server. Keeps it up (connect, register, reconnect with a growing delay),
// sends the program's messages through a bounded queue, and routes what the server sends to the
// handlers. The connection runs on a thread of its own; the handlers are called on the thread that
// created the client (its owner's, the GUI thread in the program), in the order the server sent, and
// must return quickly (a desktop command is handed on to run as a task). Install the handlers before
// Start(); a handler left empty drops what is meant for it. A client is started once and stopped once;
// after Stop() it reports nothing more, also of what it had received before.
class WSClient
{
public:
    explicit WSClient(std::shared_ptr<const SharedConfig> cfg);
    ~WSClient();

    WSClient(const WSClient&) = delete;
    WSClient& operator=(const WSClient&) = delete;

    std::function<void(const WSMessage&)> OnMessage;
    std::function<void(bool connected)> OnConnected;
    std::function<void(const QByteArray& audio)> OnTTSAudio;
    std::function<void(const std::string& text, bool detected)> OnWakeWordResult;
    std::function<void(const std::string& text)> OnVoiceTranscript;
    std::function<void(DesktopCommand command)> OnDesktopCommand;
    // Reads the system's facts for the register message: on the client's thread, once for every
    // connection attempt, while the connection is being made. Left empty, the client registers
    // without them.
    std::function<platform::PlatformFacts()> ReadPlatformFacts;

    void Start();
    void Stop();

    // Send operations: encoded on the caller's thread, queued without waiting, from any thread.
    void SendTask(std::string_view text);
    void SendStop(std::string_view agentId);
    void SendDesktopResult(const DesktopResult& result);

    bool isConnected() const;

    // The state shared with the client's thread; outlives the client while that thread ends.
    struct Core;

private:
    std::shared_ptr<Core> m_core;
    // On the owner's thread: the handlers are called through it.
    std::unique_ptr<QObject> m_owner;
    QThread* m_thread = nullptr;
};

} // namespace quorax
