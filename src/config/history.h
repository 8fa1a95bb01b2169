#pragma once

#include "core/chat_message.h"
#include "core/error.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// unreadable or malformed. Never fails. A malformed file (cut short, not JSON, not an array of
// messages, a value of the wrong type, empty, too large) is moved aside as
// NAME.broken-YYYYMMDD-HHMMSS, never written over; the log says so and notice, when given, receives
// the message for the user.
std::vector<ChatMessage> LoadHistory(std::string* notice = nullptr);
std::vector<ChatMessage> loadHistoryFrom(const std::filesystem::path& path, std::string* notice = nullptr);

// The file form and its reading, without touching the disk. decodeHistory gives nothing for a
// malformed text, decodeHistoryArray tells it from a file that holds no messages.
std::string encodeHistory(const std::vector<ChatMessage>& messages);
std::vector<ChatMessage> decodeHistory(std::string_view text);
std::optional<std::vector<ChatMessage>> decodeHistoryArray(std::string_view text);

// The message that tells the user the history cannot be saved.
std::string historySaveFailedNotice(const Error& err);

// Saves the history on a thread of its own, one save after the other in the order they were posted.
// Snapshots that pile up while a save runs are skipped except the latest, which is the one the file
// must end with. A failed save leaves the file as it was; the next snapshot is saved again.
class HistoryWriter
{
public:
    // Called on the writer's thread with the error of a save that fails after the last one that
    // succeeded (or after the start): once for a run of failures, however many saves fail.
    using FailureHandler = std::function<void(const Error& err)>;

    explicit HistoryWriter(std::filesystem::path path = historyPath(), FailureHandler onFailure = {});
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
    const FailureHandler m_onFailure;
    bool m_failing = false; // the last save failed; only the writer's thread uses it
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
