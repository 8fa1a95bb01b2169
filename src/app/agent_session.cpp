#include "app/agent_session.h"

#include "config/shared_config.h"
#include "net/ws_client.h"

namespace quorax {

AgentSession::AgentSession(std::shared_ptr<SharedConfig> cfg, Handlers handlers)
    : m_cfg(std::move(cfg)), m_handlers(std::move(handlers))
{}

AgentSession::~AgentSession()
{
    stop();
}

void AgentSession::connect()
{
    stop();
    m_ws = std::make_unique<WSClient>(m_cfg);
    m_ws->OnConnected = [this](bool state) {
        m_connected = state;
        m_handlers.connected(state);
    };
    m_ws->OnMessage = [this](const WSMessage& m) {
        if (std::optional<agent::Event> event = agent::interpret(m))
            received(std::move(*event));
    };
    m_ws->OnTTSAudio = [this](const QByteArray& audio) { m_handlers.audio(audio); };
    m_ws->OnWakeWordResult = [this](const std::string& text, bool detected) {
        received(agent::WakeWord{text, detected});
    };
    m_ws->OnVoiceTranscript = [this](const std::string& text) { received(agent::VoiceTranscript{text}); };
    m_ws->OnDesktopCommand = [this](DesktopCommand cmd) { received(agent::Command{std::move(cmd)}); };
    m_ws->ReadPlatformFacts = m_handlers.platformFacts;
    m_ws->Start();
}

void AgentSession::stop()
{
    if (!m_ws)
        return;
    m_ws->Stop();
    m_ws.reset();
    m_connected = false;
}

void AgentSession::received(agent::Event event)
{
    // The answer's text, for speaking it once the run has finished.
    if (auto* text = std::get_if<agent::AnswerText>(&event)) {
        m_answer += text->text;
        m_answer += ' ';
    } else if (std::holds_alternative<agent::Started>(event) ||
               std::holds_alternative<agent::ServerError>(event)) {
        m_answer.clear();
    }
    m_handlers.event(event);
}

std::string AgentSession::takeAnswer()
{
    return std::exchange(m_answer, {});
}

void AgentSession::sendTask(const std::string& text)
{
    if (m_ws)
        m_ws->SendTask(text);
}

void AgentSession::sendStop()
{
    if (m_ws)
        m_ws->SendStop("");
}

void AgentSession::sendDesktopResult(const DesktopResult& result)
{
    if (m_ws)
        m_ws->SendDesktopResult(result);
}

} // namespace quorax
