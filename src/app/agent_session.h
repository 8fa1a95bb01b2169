#pragma once

#include "net/agent_events.h"
#include "net/desktop_protocol.h"
#include "platform/platform_facts.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <string>

namespace quorax {

class SharedConfig;
class WSClient;

// The conversation with the agent server: keeps one connection (a new one for changed settings),
// turns what the server sends into events of the message table, collects the text of the answer
// being given for it to be spoken, and sends the user's tasks, stop requests and desktop results on
// the connection of the moment. Lives on the GUI thread; its handlers are called there.
class AgentSession
{
public:
    struct Handlers
    {
        std::function<void(bool connected)> connected;
        std::function<void(agent::Event& event)> event;
        // Audio the server speaks with (a WAV file).
        std::function<void(const QByteArray& wav)> audio;
        // The system's facts for the register message, read on the connection's thread; absent: the
        // program registers without them.
        std::function<platform::PlatformFacts()> platformFacts;
    };

    AgentSession(std::shared_ptr<SharedConfig> cfg, Handlers handlers);
    ~AgentSession();

    // Ends the current connection, if any, and opens a new one with the settings of now.
    void connect();
    // Ends the connection; nothing more is reported.
    void stop();
    bool connected() const { return m_connected; }

    void sendTask(const std::string& text);
    void sendStop();
    // A desktop command's result goes to the connection of now, also when the command was received on
    // an earlier one.
    void sendDesktopResult(const DesktopResult& result);

    // The answer's text collected since the agent started it, taken once it finished.
    std::string takeAnswer();

private:
    void received(agent::Event event);

    std::shared_ptr<SharedConfig> m_cfg;
    Handlers m_handlers;
    std::unique_ptr<WSClient> m_ws;
    bool m_connected = false;
    std::string m_answer;
};

} // namespace quorax
