#pragma once

#include "config/history.h"
#include "core/chat_message.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorax {

// The calendar-day test of date separators, in local time.
bool sameDay(MessageTime a, MessageTime b);

// One change of the conversation, as a view of it must follow.
struct ConversationChange
{
    enum class Kind
    {
        Added,       // message was appended; startsNewDay when its calendar day differs from the one before
        LastChanged, // the last agent answer grew; message is its new state
        Loaded,      // the saved history replaced the conversation; messages holds it
        Deleted,     // the selected messages were deleted and selection ended; messages holds what is left
        Debug,       // a debug line (text), shown but no message and never saved
        Stats,       // a statistics line (text), shown but no message and never saved
        Trimmed,     // the oldest count messages were let go (and the lines between them)
    };

    Kind kind = Kind::Added;
    ChatMessage message;
    bool startsNewDay = false;
    std::size_t count = 0;
    std::vector<ChatMessage> messages;
    std::string text;
};

// The conversation of the chat without any view: the messages (oldest first), the answer streaming
// into the last agent message, the debug and statistics lines, the selection of messages for
// deleting, and the history file, which every change of the messages saves in the background (the
// file keeps the last kMaxHistoryMessages user and agent messages; the conversation keeps the last
// kKeptMessages to kKeptMessages + kTrimStep messages of every role, so that a session of weeks
// neither grows without bound nor slows down).
// When saving starts failing (a full disk, a folder gone or read-only), a status message says so, once
// until a save succeeds again; the messages stay and the next change saves them all.
//
// Every operation may be called from any thread. The state changes under the conversation's own lock,
// and each change is reported to the observer after the lock is released, one change at a time and in
// the order the changes were made (a change made while another thread reports is reported by that
// thread). The observer may read and change the conversation; it must not call flushHistory().
class Conversation
{
public:
    using Observer = std::function<void(const ConversationChange& change)>;

    // Once the conversation holds kKeptMessages + kTrimStep messages, the oldest are let go down to
    // kKeptMessages (in steps, so that the view is trimmed once every kTrimStep messages).
    static constexpr std::size_t kKeptMessages = 150;
    static constexpr std::size_t kTrimStep = 50;

    // An empty conversation saved to historyFile, selection off.
    explicit Conversation(std::filesystem::path historyFile = historyPath());
    // Waits for a report in progress and writes what is still pending to the history file.
    ~Conversation();

    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Installs (or with nullptr removes) the observer. Reports already under way may still reach the
    // previous one; flushHistory() waits for them.
    void setObserver(Observer observer);
    void setClockForTesting(std::function<MessageTime()> clock);

    // Appends a message stamped with the current time.
    void AddMessage(const std::string& role, const std::string& text);
    // Extends the last message when it is the agent's ("quorax"), else starts an agent message.
    void AppendToLast(const std::string& chunk);
    void AddDebugMessage(const std::string& text);
    void AddStatsMessage(const std::string& text);
    // Replaces the conversation with the saved history; false (and nothing changes) when the file
    // holds no messages. Nothing is saved. A damaged file is moved aside (see loadHistoryFrom) and a
    // status message tells the user so.
    bool LoadHistory();

    // A copy of the messages.
    std::vector<ChatMessage> messages() const;
    // The number of messages, and a copy of the last one (empty when there is none).
    std::size_t size() const;
    ChatMessage lastMessage() const;
    // The index of the first message with exactly this role and time, or -1.
    int lookup(const std::string& role, MessageTime time) const;

    // Selection of messages by index. Indices outside the conversation are ignored.
    bool selectionMode() const;
    std::vector<int> selected() const; // ascending
    bool isSelected(int index) const;
    std::size_t selectedCount() const;
    // Turns selection on with only index selected (none for -1).
    void enterSelectionMode(int index);
    void exitSelectionMode();
    void toggleSelection(int index);
    void setSelected(int index, bool selected);
    // Selects every message, or none when all are selected already.
    void selectAll();
    // Deletes the selected messages and ends selection; false (and selection stays on) when nothing
    // is selected.
    bool deleteSelected();

    const std::filesystem::path& historyFile() const { return m_history.path(); }
    // Returns when every change made so far has been reported and its history save is on disk.
    void flushHistory();

private:
    struct Pending
    {
        ConversationChange change;
        std::optional<std::vector<ChatMessage>> snapshot; // to save, in this order
    };

    MessageTime now() const { return m_clock ? m_clock() : messageTimeNow(); }
    bool validIndex(int index) const
    {
        return index >= 0 && static_cast<std::size_t>(index) < m_messages.size();
    }
    void addLocked(std::unique_lock<std::mutex>& lock, const std::string& role, const std::string& text);
    // A debug or statistics line: shown, never a message, never saved.
    void addLine(ConversationChange::Kind kind, const std::string& text);
    // Queues the change (and the history snapshot) and, unless another thread is reporting, reports
    // everything queued. Called with the lock held; returns with it released.
    void publish(std::unique_lock<std::mutex>& lock, ConversationChange change,
                 std::optional<std::vector<ChatMessage>> snapshot);
    void waitUntilReported();

    mutable std::mutex m_mu;
    std::vector<ChatMessage> m_messages;
    bool m_selMode = false;
    std::set<int> m_selected;
    std::function<MessageTime()> m_clock;
    std::shared_ptr<const Observer> m_observer;

    std::deque<Pending> m_pending;
    bool m_reporting = false;
    std::thread::id m_reporter;
    std::condition_variable m_reported;

    HistoryWriter m_history;
};

} // namespace quorax
