#pragma once

#include "core/chat_message.h"
#include "core/error.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorax {

// The history file keeps at most this many of the latest messages.
inline constexpr std::size_t kMaxHistoryMessages = 100;

// "messages.json" beside the executable.
std::filesystem::path historyPath();

// Writes the conversation to historyPath(): every message but status messages, the last 100 of them.
// Failures are silent; the next change writes the file again.
void SaveHistory(const std::vector<ChatMessage>& messages);
Error saveHistoryTo(const std::filesystem::path& path, const std::vector<ChatMessage>& messages);

// The stored conversation, user and agent messages in file order; empty when the file is missing,
// unreadable or malformed. Never fails.
std::vector<ChatMessage> LoadHistory();
std::vector<ChatMessage> loadHistoryFrom(const std::filesystem::path& path);

// The file form and its reading, without touching the disk.
std::string encodeHistory(const std::vector<ChatMessage>& messages);
std::vector<ChatMessage> decodeHistory(std::string_view text);

// Saves the history on a thread of its own, one save after the other in the order they were posted.
// Snapshots that pile up while a save runs are skipped except the latest, which is the one the file
// must end with.
class HistoryWriter
{
public:
    explicit HistoryWriter(std::filesystem::path path = historyPath());
    ~HistoryWriter(); // writes what is still pending

    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    void post(std::vector<ChatMessage> snapshot);
    // Returns when everything posted before the call is on disk.
    void flush();
    const std::filesystem::path& path() const { return m_path; }

private:
    void run();

    const std::filesystem::path m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::optional<std::vector<ChatMessage>> m_pending;
    std::uint64_t m_posted = 0;
    std::uint64_t m_written = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quorax
