#include "config/conversation.h"

#include <QDateTime>

namespace quorax {

bool sameDay(MessageTime a, MessageTime b)
{
    const auto day = [](MessageTime t) {
        return QDateTime::fromMSecsSinceEpoch(t.time_since_epoch().count()).date();
    };
    return day(a) == day(b);
}

Conversation::Conversation(std::filesystem::path historyFile)
    : m_history(std::move(historyFile),
                [this](const Error& err) { AddMessage(kRoleStatus, historySaveFailedNotice(err)); })
{}

Conversation::~Conversation()
{
    waitUntilReported();
}

void Conversation::setObserver(Observer observer)
{
    auto shared = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    std::lock_guard lock(m_mu);
    m_observer = std::move(shared);
}

void Conversation::setClockForTesting(std::function<MessageTime()> clock)
{
    std::lock_guard lock(m_mu);
    m_clock = std::move(clock);
}

void Conversation::AddMessage(const std::string& role, const std::string& text)
{
    std::unique_lock lock(m_mu);
    addLocked(lock, role, text);
}

void Conversation::addLocked(std::unique_lock<std::mutex>& lock, const std::string& role,
                             const std::string& text)
{
    if (m_messages.size() + 1 >= kKeptMessages + kTrimStep) {
        // One more would reach the bound: the oldest go, and with them their place in the selection.
        const std::size_t drop = m_messages.size() + 1 - kKeptMessages;
        m_messages.erase(m_messages.begin(), m_messages.begin() + static_cast<std::ptrdiff_t>(drop));
        std::set<int> selected;
        for (const int i : m_selected)
            if (i >= static_cast<int>(drop))
                selected.insert(i - static_cast<int>(drop));
        m_selected = std::move(selected);
        ConversationChange trimmed;
        trimmed.kind = ConversationChange::Kind::Trimmed;
        trimmed.count = drop;
        // Reported before the message that follows, by the report below.
        m_pending.push_back(Pending{std::move(trimmed), std::nullopt});
    }
    const MessageTime t = now();
    ConversationChange change;
    change.kind = ConversationChange::Kind::Added;
    change.startsNewDay = m_messages.empty() || !sameDay(m_messages.back().Time, t);
    m_messages.push_back(ChatMessage{role, text, t});
    change.message = m_messages.back();
    publish(lock, std::move(change), m_messages);
}

void Conversation::AppendToLast(const std::string& chunk)
{
    std::unique_lock lock(m_mu);
    if (m_messages.empty() || m_messages.back().Role != kRoleQuorax) {
        addLocked(lock, kRoleQuorax, chunk);
        return;
    }
    m_messages.back().Text += chunk;
    ConversationChange change;
    change.kind = ConversationChange::Kind::LastChanged;
    change.message = m_messages.back();
    publish(lock, std::move(change), m_messages);
}

void Conversation::AddDebugMessage(const std::string& text)
{
    addLine(ConversationChange::Kind::Debug, text);
}

void Conversation::AddStatsMessage(const std::string& text)
{
    addLine(ConversationChange::Kind::Stats, text);
}

void Conversation::addLine(ConversationChange::Kind kind, const std::string& text)
{
    ConversationChange change;
    change.kind = kind;
    change.text = text;
    std::unique_lock lock(m_mu);
    publish(lock, std::move(change), std::nullopt);
}

bool Conversation::LoadHistory()
{
    std::string notice;
    std::vector<ChatMessage> loaded = loadHistoryFrom(m_history.path(), &notice);
    if (!notice.empty())
        AddMessage(kRoleStatus, notice);
    if (loaded.empty())
        return false;
    ConversationChange change;
    change.kind = ConversationChange::Kind::Loaded;
    change.messages = loaded;
    std::unique_lock lock(m_mu);
    m_messages = std::move(loaded);
    // Indices past the end no longer name a message.
    m_selected.erase(m_selected.lower_bound(static_cast<int>(m_messages.size())), m_selected.end());
    publish(lock, std::move(change), std::nullopt);
    return true;
}

std::vector<ChatMessage> Conversation::messages() const
{
    std::lock_guard lock(m_mu);
    return m_messages;
}

std::size_t Conversation::size() const
{
    std::lock_guard lock(m_mu);
    return m_messages.size();
}

ChatMessage Conversation::lastMessage() const
{
    std::lock_guard lock(m_mu);
    return m_messages.empty() ? ChatMessage{} : m_messages.back();
}

int Conversation::lookup(const std::string& role, MessageTime time) const
{
    std::lock_guard lock(m_mu);
    for (std::size_t i = 0; i < m_messages.size(); ++i) {
        if (m_messages[i].Time == time && m_messages[i].Role == role)
            return static_cast<int>(i);
    }
    return -1;
}

bool Conversation::selectionMode() const
{
    std::lock_guard lock(m_mu);
    return m_selMode;
}

std::vector<int> Conversation::selected() const
{
    std::lock_guard lock(m_mu);
    return {m_selected.begin(), m_selected.end()};
}

bool Conversation::isSelected(int index) const
{
    std::lock_guard lock(m_mu);
    return m_selected.count(index) != 0;
}

std::size_t Conversation::selectedCount() const
{
    std::lock_guard lock(m_mu);
    return m_selected.size();
}

void Conversation::enterSelectionMode(int index)
{
    std::lock_guard lock(m_mu);
    m_selMode = true;
    m_selected.clear();
    if (validIndex(index))
        m_selected.insert(index);
}

void Conversation::exitSelectionMode()
{
    std::lock_guard lock(m_mu);
    m_selMode = false;
    m_selected.clear();
}

void Conversation::toggleSelection(int index)
{
    std::lock_guard lock(m_mu);
    if (m_selected.erase(index) == 0 && validIndex(index))
        m_selected.insert(index);
}

void Conversation::setSelected(int index, bool selected)
{
    std::lock_guard lock(m_mu);
    if (!selected)
        m_selected.erase(index);
    else if (validIndex(index))
        m_selected.insert(index);
}

void Conversation::selectAll()
{
    std::lock_guard lock(m_mu);
    if (m_selected.size() == m_messages.size()) {
        m_selected.clear();
        return;
    }
    for (std::size_t i = 0; i < m_messages.size(); ++i)
        m_selected.insert(static_cast<int>(i));
}

bool Conversation::deleteSelected()
{
    std::unique_lock lock(m_mu);
    if (m_selected.empty())
        return false;
    std::vector<ChatMessage> kept;
    kept.reserve(m_messages.size());
    for (std::size_t i = 0; i < m_messages.size(); ++i) {
        if (!m_selected.count(static_cast<int>(i)))
            kept.push_back(std::move(m_messages[i]));
    }
    m_messages = std::move(kept);
    m_selMode = false;
    m_selected.clear();
    ConversationChange change;
    change.kind = ConversationChange::Kind::Deleted;
    change.messages = m_messages;
    publish(lock, std::move(change), m_messages);
    return true;
}

void Conversation::publish(std::unique_lock<std::mutex>& lock, ConversationChange change,
                           std::optional<std::vector<ChatMessage>> snapshot)
{
    m_pending.push_back(Pending{std::move(change), std::move(snapshot)});
    if (m_reporting) {
        lock.unlock();
        return;
    }
    m_reporting = true;
    m_reporter = std::this_thread::get_id();
    while (!m_pending.empty()) {
        Pending next = std::move(m_pending.front());
        m_pending.pop_front();
        const std::shared_ptr<const Observer> observer = m_observer;
        lock.unlock();
        // Saves are queued in the order of the changes, so the file ends with the latest snapshot.
        if (next.snapshot)
            m_history.post(std::move(*next.snapshot));
        if (observer)
            (*observer)(next.change);
        lock.lock();
    }
    m_reporting = false;
    m_reporter = {};
    // Under the lock: a waiter may destroy the conversation as soon as it sees the report done.
    m_reported.notify_all();
    lock.unlock();
}

void Conversation::waitUntilReported()
{
    std::unique_lock lock(m_mu);
    // The reporting thread itself (an observer calling in) cannot wait for its own report.
    if (m_reporter == std::this_thread::get_id())
        return;
    m_reported.wait(lock, [&] { return !m_reporting; });
}

void Conversation::flushHistory()
{
    waitUntilReported();
    m_history.flush();
}

} // namespace quorax
