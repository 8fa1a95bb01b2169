#pragma once

#include "config/config.h"
#include "config/conversation.h"
#include "core/chat_message.h"
#include "core/modes.h"
#include "ui/date_text.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quorax {

class SendEntry;
class ChatHeader;
class ConnectionDot;
class HelmetOverlay;

// The chat: the view of a Conversation, the input field with its buttons, the status and connection
// indicators, and the selection mode for deleting messages. It is the content of the chat window and
// lives from start-up to the end of the process.
//
// Its operations and callbacks belong to the GUI thread. The conversation (conversation()) may be
// changed from any thread: it changes at once, and the view follows on the GUI thread in the order of
// the changes.
class ChatWidget : public QWidget
{
public:
    // NewChatWidget: an empty conversation saved to historyFile, selection off, "getrennt".
    explicit ChatWidget(std::filesystem::path historyFile = historyPath(), QWidget* parent = nullptr);
    ~ChatWidget() override;

    std::function<void(const std::string& text)> OnSend;
    std::function<void()> OnMicButton;
    std::function<void()> OnSettings;
    // The header's button "Aktivitäten".
    std::function<void()> OnActivity;
    std::function<void()> OnTTSStop;
    std::function<void()> OnStopAgent;

    // Conversation (see Conversation).
    void AddMessage(const std::string& role, const std::string& text);
    void AppendToLast(const std::string& chunk);
    void AddDebugMessage(const std::string& text);
    void AddStatsMessage(const std::string& text);
    void LoadHistory();

    // Input.
    void submit();
    void SetInput(const std::string& text);
    void SetInputEnabled(bool enabled);
    void SetMicActive(bool active);

    // Status.
    void SetStatus(const std::string& text);
    // The status line's text now; on the GUI thread.
    QString statusText() const;
    void SetConnectionState(ConnectionState state);
    void SetAgentRunning(bool running);
    void SetTTSSpeaking(bool speaking);
    void SetAvatarVisible(bool visible);

    // Selection (GUI thread).
    void enterSelectionMode(int index);
    void exitSelectionMode();
    void toggleSelection(int index);
    void selectAll();
    void deleteSelected();

    // Builds the whole content for the configuration: background, headers, message area with the
    // helmet picture, and the bottom panel around the long-lived controls (GUI thread).
    void Layout(const Config& cfg);

    // The index of the message with exactly this role and time, or -1.
    int lookup(const std::string& role, MessageTime time) const;

    // A copy of the conversation.
    std::vector<ChatMessage> messages() const;
    // Waits until every history save requested so far is on disk.
    void flushHistory();
    Conversation& conversation() { return m_conv; }
    // Whether an agent run is shown as running (its stop button).
    bool agentRunning() const { return m_agentRunning; }

    // Test access to the view.
    struct ViewState
    {
        bool selMode;
        std::vector<int> selected;
        QString selCount;
        QString status;
        QString connWord;
        QColor connColor;
        bool inputEnabled;
        bool agentRunning;
        bool ttsSpeaking;
        bool micActive;
        bool headerSelectionVisible;
        QStringList
            rows; // one line per row: "date:…", "user:…", "quorax:…", "status:…", "debug:…", "stats:…"
    };
    ViewState viewState() const;

    // Shows the newest message at once (the window calls it once its size has settled).
    void ScrollToBottomNow();

    SendEntry* input() const { return m_input; }
    QScrollArea* scrollArea() const { return m_scroll; }
    QWidget* rowWidget(int i) const;
    void setClockForTesting(std::function<MessageTime()> clock)
    {
        m_conv.setClockForTesting(std::move(clock));
    }

private:
    enum class RowKind
    {
        Date,
        Message,
        Debug,
        Stats
    };
    struct Row
    {
        RowKind kind;
        QWidget* widget;
        std::string role;
        std::string text;
        MessageTime time;
    };

    // GUI-thread parts of the operations.
    void apply(const ConversationChange& change);
    void appendRow(Row row);
    void replaceLastMessageRow(const ChatMessage& msg);
    // All rows anew from the messages shown; debug and statistics rows go.
    void rebuildAll();
    void rebuildFrom(const std::vector<ChatMessage>& messages);
    void clearRows();
    void dropOldestMessages(std::size_t count);
    void scrollToBottom();
    void updateSelCount();
    void setSelected(int index, bool selected);
    QWidget* buildRowAt(const std::string& role, const std::string& text, MessageTime time, int index);
    void applyAgentAndSpeechButtons();

    Conversation m_conv;

    // GUI thread only. The message rows show the conversation as far as its reported changes have
    // been applied.
    std::vector<Row> m_rows;
    bool m_agentRunning = false;
    bool m_ttsSpeaking = false;
    bool m_micActive = false;
    bool m_avatarVisible = true;

    QWidget* m_msgBox;
    QVBoxLayout* m_msgLayout;
    QScrollArea* m_scroll;
    SendEntry* m_input;
    QPushButton* m_sendBtn;
    QPushButton* m_micBtn;
    QPushButton* m_ttsStopBtn;
    QPushButton* m_stopAgentBtn;
    QLabel* m_statusLbl;
    ConnectionDot* m_connDot;
    QLabel* m_connLabel;
    QPointer<QWidget> m_content;
    QPointer<ChatHeader> m_header;
    QPointer<HelmetOverlay> m_helmet;
};

} // namespace quorax
