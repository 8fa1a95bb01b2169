#include "platform/files.h"

#include <algorithm>
#include <fstream>
#include <utility>

namespace quorax::platform {

Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error("Datei " + pathText(path) +
                     " kann nicht gelesen werden: " + systemErrorText(lastSystemError()));
    std::string content;
    char buf[64 * 1024];
    while (in) {
        in.read(buf, sizeof buf);
        const std::size_t n = static_cast<std::size_t>(in.gcount());
        if (content.size() + n > maxBytes)
            return Error("Datei " + pathText(path) + " ist zu groß");
        content.append(buf, n);
    }
    if (in.bad())
        return Error("Datei " + pathText(path) + " kann nicht gelesen werden");
    return content;
}

std::size_t removeAbandonedReplacements(const std::filesystem::path& path)
{
    const std::string prefix = "." + pathText(path.filename()) + ".";
    std::filesystem::path dir = path.parent_path();
    if (dir.empty())
        dir = ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
        return 0;
    std::size_t removed = 0;
    for (const std::filesystem::directory_entry& entry : it) {
        const std::string name = pathText(entry.path().filename());
        if (!name.starts_with(prefix))
            continue;
        const std::string_view random = std::string_view(name).substr(prefix.size());
        const bool ours =
            random.size() >= 6 && random.size() <= 10 &&
            std::all_of(random.begin(), random.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            });
        std::error_code typeEc;
        if (!ours || !entry.is_regular_file(typeEc))
            continue;
        std::error_code removeEc;
        if (std::filesystem::remove(entry.path(), removeEc))
            ++removed;
    }
    return removed;
}

std::string pathText(const std::filesystem::path& path)
{
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

std::filesystem::path pathFromUtf8(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_handle(std::exchange(other.m_handle, -1))
{}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept
{
    if (this != &other) {
        // Callers that need to know whether the data reached the file close it themselves.
        static_cast<void>(close());
        m_path = std::move(other.m_path);
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

OutputFile::~OutputFile()
{
    static_cast<void>(close());
}

} // namespace quorax::platform
