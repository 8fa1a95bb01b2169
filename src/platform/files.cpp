#include "platform/files.h"

#include "core/text.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorax::platform {

Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error(strformat("Datei %s kann nicht gelesen werden: %s", path.string().c_str(),
                               systemErrorText(errno).c_str()));
    std::string content;
    char buf[64 * 1024];
    while (in) {
        in.read(buf, sizeof buf);
        const std::size_t n = static_cast<std::size_t>(in.gcount());
        if (content.size() + n > maxBytes)
            return Error(strformat("Datei %s ist zu groß", path.string().c_str()));
        content.append(buf, n);
    }
    if (in.bad())
        return Error(strformat("Datei %s kann nicht gelesen werden", path.string().c_str()));
    return content;
}

std::string systemErrorText(int errnum)
{
    switch (errnum) {
    case EACCES:
    case EPERM:
        return "Zugriff verweigert";
    case ENOENT:
        return "Datei oder Ordner nicht gefunden";
    case ENOSPC:
        return "Kein Speicherplatz mehr frei";
    case EROFS:
        return "Dateisystem ist schreibgeschützt";
    case EISDIR:
        return "Ist ein Ordner";
    default:
        return std::strerror(errnum);
    }
}

} // namespace quorax::platform
