#include "config/history.h"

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
    const Json doc = parseJson(text);
    if (doc.is_discarded() || !doc.is_array())
        return {};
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
                    return {};
            }
        } else if (!element.is_null()) {
            return {};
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

std::vector<ChatMessage> loadHistoryFrom(const std::filesystem::path& path)
{
    const Result<std::string> text = platform::readFile(path, kMaxHistoryBytes);
    if (!text)
        return {};
    return decodeHistory(*text);
}

std::vector<ChatMessage> LoadHistory()
{
    return loadHistoryFrom(historyPath());
}

HistoryWriter::HistoryWriter(std::filesystem::path path) : m_path(std::move(path))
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
        if (Error err = saveHistoryTo(m_path, snapshot))
            logf("[history] Speichern fehlgeschlagen: %s", err.text().c_str());
        lock.lock();
        m_written = covers;
        m_done.notify_all();
    }
}

} // namespace quorax
