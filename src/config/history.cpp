#include "config/history.h"

#include "config/broken_file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/app_dir.h"
#include "platform/files.h"

#include <algorithm>

namespace quorax {
namespace {

// A hundred long answers fit many times over; a larger file is not one of ours.
constexpr std::size_t kMaxHistoryBytes = 64 * 1024 * 1024;

std::mutex& saveMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

std::filesystem::path historyPath()
{
    return appFilePath("messages.json");
}

std::string encodeHistory(const std::vector<ChatMessage>& messages)
{
    std::vector<const ChatMessage*> kept;
    kept.reserve(messages.size());
    for (const ChatMessage& m : messages) {
        if (m.Role != kRoleStatus)
            kept.push_back(&m);
    }
    if (kept.empty())
        return "null";
    const std::size_t first = kept.size() > kMaxHistoryMessages ? kept.size() - kMaxHistoryMessages : 0;

    std::string out;
    JsonWriter w(out, JsonWriter::Style::Indented);
    w.beginArray();
    for (std::size_t i = first; i < kept.size(); ++i) {
        const ChatMessage& m = *kept[i];
        w.beginObject();
        w.key("role").string(m.Role);
        w.key("text").string(m.Text);
        w.key("time").integer(m.Time.time_since_epoch().count());
        w.endObject();
    }
    w.endArray();
    return out;
}

std::vector<ChatMessage> decodeHistory(std::string_view text)
{
    return decodeHistoryArray(text).value_or(std::vector<ChatMessage>());
}

std::optional<std::vector<ChatMessage>> decodeHistoryArray(std::string_view text)
{
    const Json doc = parseJson(text);
    // An empty history is written as null.
    if (doc.is_null())
        return std::vector<ChatMessage>();
    if (doc.is_discarded() || !doc.is_array())
        return std::nullopt;
    std::vector<ChatMessage> all;
    all.reserve(doc.size());
    for (const Json& element : doc) {
        ChatMessage m;
        if (element.is_object()) {
            for (const auto& [key, value] : element.items()) {
                ReadStatus status = ReadStatus::Ok;
                if (keyMatchesField(key, "role")) {
                    status = readJsonValue(value, m.Role);
                } else if (keyMatchesField(key, "text")) {
                    status = readJsonValue(value, m.Text);
                } else if (keyMatchesField(key, "time")) {
                    std::int64_t ms = m.Time.time_since_epoch().count();
                    status = readJsonValue(value, ms);
                    m.Time = MessageTime(std::chrono::milliseconds(ms));
                }
                // One value of the wrong type spoils the whole file.
                if (status == ReadStatus::WrongType)
                    return std::nullopt;
            }
        } else if (!element.is_null()) {
            return std::nullopt;
        }
        all.push_back(std::move(m));
    }
    std::vector<ChatMessage> kept;
    kept.reserve(all.size());
    for (ChatMessage& m : all) {
        if (m.Role == kRoleUser || m.Role == kRoleQuorax)
            kept.push_back(std::move(m));
    }
    return kept;
}

Error saveHistoryTo(const std::filesystem::path& path, const std::vector<ChatMessage>& messages)
{
    const std::string text = encodeHistory(messages);
    std::lock_guard lock(saveMutex());
    return platform::replaceFileAtomically(path, text);
}

void SaveHistory(const std::vector<ChatMessage>& messages)
{
    if (Error err = saveHistoryTo(historyPath(), messages))
        logf("[history] Speichern fehlgeschlagen: %s", err.text().c_str());
}

std::vector<ChatMessage> loadHistoryFrom(const std::filesystem::path& path, std::string* notice)
{
    const Result<std::string> text = platform::readFile(path, kMaxHistoryBytes);
    std::optional<std::vector<ChatMessage>> decoded;
    if (text) {
        decoded = decodeHistoryArray(*text);
    } else {
        // A missing file is an empty history and one the system will not let us read stays where it
        // is; only one too large to be ours counts as damaged.
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec || size <= kMaxHistoryBytes)
            return {};
    }
    if (decoded)
        return std::move(*decoded);

    const std::string name = platform::pathText(path.filename());
    const Result<std::filesystem::path> copy = setAsideBrokenFile(path);
    std::string message;
    if (copy) {
        const std::string copyName = platform::pathText(copy->filename());
        logf("[history] %s ist beschädigt und wurde als %s beiseitegelegt", name.c_str(), copyName.c_str());
        message =
            strformat("⚠ Der Chatverlauf war beschädigt und wurde als %s beiseitegelegt.", copyName.c_str());
    } else {
        logf("[history] %s ist beschädigt und kann nicht beiseitegelegt werden: %s", name.c_str(),
             copy.error().text().c_str());
        message = strformat("⚠ Der Chatverlauf ist beschädigt und konnte nicht beiseitegelegt werden (%s).",
                            copy.error().text().c_str());
    }
    if (notice)
        *notice = std::move(message);
    return {};
}

std::vector<ChatMessage> LoadHistory(std::string* notice)
{
    return loadHistoryFrom(historyPath(), notice);
}

std::string historySaveFailedNotice(const Error& err)
{
    return strformat("⚠ Der Chatverlauf kann nicht gespeichert werden (%s). Die Nachrichten bleiben "
                     "im Fenster; gespeichert wird wieder, sobald es geht.",
                     err.text().c_str());
}

HistoryWriter::HistoryWriter(std::filesystem::path path, FailureHandler onFailure)
    : m_path(std::move(path)), m_onFailure(std::move(onFailure))
{
    m_thread = std::thread([this] { run(); });
}

HistoryWriter::~HistoryWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void HistoryWriter::post(std::vector<ChatMessage> snapshot)
{
    {
        std::lock_guard lock(m_mutex);
        m_pending = std::move(snapshot);
        ++m_posted;
    }
    m_wake.notify_one();
}

void HistoryWriter::flush()
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_posted;
    m_done.wait(lock, [&] { return m_written >= target; });
}

void HistoryWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_pending.has_value() || m_stopping; });
        if (!m_pending) // stopping with nothing left to write
            return;
        std::vector<ChatMessage> snapshot = std::move(*m_pending);
        m_pending.reset();
        const std::uint64_t covers = m_posted;
        lock.unlock();
        // A run of failures (a full disk, a folder gone) is told once, and its end in the log.
        if (Error err = saveHistoryTo(m_path, snapshot)) {
            if (!m_failing) {
                m_failing = true;
                logf("[history] Speichern fehlgeschlagen: %s", err.text().c_str());
                if (m_onFailure)
                    m_onFailure(err);
            }
        } else if (m_failing) {
            m_failing = false;
            logf("[history] Wieder gespeichert");
        }
        lock.lock();
        m_written = covers;
        m_done.notify_all();
    }
}

} // namespace quorax
