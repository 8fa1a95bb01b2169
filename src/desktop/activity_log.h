#pragma once

#include "core/json_reader.h"
#include "desktop/actions.h"
#include "net/desktop_protocol.h"
#include "platform/files.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorax {

ActivityKind activityKindOf(std::string_view action);
std::string_view activityKindKey(ActivityKind kind);
ActivityKind activityKindFromKey(std::string_view key);

// Why a command ran or did not. The JSON values are stable; "asked" and "refused" belong to rules
// that ask the user or forbid a kind of command.
inline constexpr const char* kDecisionAllowed = "allowed";
inline constexpr const char* kDecisionCancelled = "cancelled"; // ended or refused by the user's stop
inline constexpr const char* kDecisionAsked = "asked";
inline constexpr const char* kDecisionRefused = "refused";

// One desktop command the program carried out, as the log keeps it: nothing in it is secret. Typed
// text, clipboard text and key sequences appear by length and a redacted preview only, shell commands
// and addresses in full, pictures by their size.
struct ActivityEntry
{
    std::string Time; // local time, ISO 8601 with milliseconds and offset: "2026-12-16T09:01:02.345+01:00"
    std::string RequestID;
    std::string Action;
    ActivityKind Kind = ActivityKind::Other;
    Json Args = Json::object(); // the command's fields in short, keys in the order written
    bool Ok = true;
    std::string Error;
    std::int64_t ExitCode = 0;
    bool HasExitCode = false; // shell commands and programs started report one
    std::int64_t DurationMs = 0;
    std::string Decision = kDecisionAllowed;

    bool operator==(const ActivityEntry&) const = default;
};

// A text shown by at most its first kPreviewChars characters and "…", and not at all when it is short
// or looks like a password, key or token.
inline constexpr std::size_t kPreviewChars = 3;
std::string redactedPreview(std::string_view text);
// Whether a text looks like a secret: one word that mixes letters with digits or signs, a known
// key prefix, or a private key.
bool looksSecret(std::string_view text);

// The local time of t in the log's form.
std::string activityTime(std::chrono::system_clock::time_point t);

// The entry for cmd, which began at `began`, took `duration` and ended with result.
ActivityEntry makeActivityEntry(const DesktopCommand& cmd, const DesktopResult& result,
                                std::chrono::system_clock::time_point began,
                                std::chrono::milliseconds duration);

// One line of the file (without its line break), and back. A line that is not a complete entry
// (torn by a killed writer, or not ours) reads as nothing.
std::string encodeActivityEntry(const ActivityEntry& entry);
std::optional<ActivityEntry> decodeActivityLine(std::string_view line);
// The entries of a file's text in file order; lines that do not read are skipped.
std::vector<ActivityEntry> decodeActivityLines(std::string_view text);

// The log's file holds at most this many bytes; then it becomes the older file and a new one begins.
inline constexpr std::uint64_t kActivityLogMaxBytes = 5 * 1024 * 1024;

// The log of the desktop commands: JSON lines in a file (readable by the user alone) and one older
// file beside it ("activity.jsonl" and "activity.1.jsonl"). A writer thread that the log owns appends
// each entry as one whole line with one write; the destructor writes what is pending and joins it.
// All operations may be called from any thread.
class ActivityLog
{
public:
    explicit ActivityLog(std::filesystem::path path, std::uint64_t maxBytes = kActivityLogMaxBytes);
    ~ActivityLog();
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Queues entry for writing; returns at once.
    void record(ActivityEntry entry);
    // Returns when everything recorded before the call has been written (or failed to be).
    void flush();
    // The last `count` entries of both files, oldest first, after a flush. Blocks for the reading:
    // not on the GUI thread.
    std::vector<ActivityEntry> recent(std::size_t count);

    const std::filesystem::path& path() const { return m_path; }
    // The older file: "activity.1.jsonl" beside path().
    std::filesystem::path olderPath() const;

private:
    void run();
    void write(const std::string& line);
    bool openFile();

    const std::filesystem::path m_path;
    const std::uint64_t m_maxBytes;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::string> m_pending;
    std::uint64_t m_posted = 0;
    std::uint64_t m_written = 0;
    bool m_stopping = false;
    std::thread m_thread;
    // The writer thread's own state.
    platform::OutputFile m_file;
    std::uint64_t m_size = 0;
    bool m_open = false;
    bool m_failed = false; // a failure was logged; the next one is not
};

} // namespace quorax
