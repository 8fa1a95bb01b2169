#include "platform/files.h"

#include "core/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorax::platform {
namespace {

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

Error replaceFileAtomically(const std::filesystem::path& path, std::string_view content)
{
    std::filesystem::path dir = path.parent_path();
    if (dir.empty())
        dir = ".";
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();

    const auto fail = [&](const char* step, int err) {
        return Error(strformat("%s konnte nicht gespeichert werden (%s): %s", path.string().c_str(), step,
                               systemErrorText(err).c_str()));
    };

    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("anlegen", errno);

    const auto abandon = [&](const char* step) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(step, err);
    };
    if (!writeAll(fd, content))
        return abandon("schreiben");
    if (::fchmod(fd, 0644) != 0)
        return abandon("Rechte setzen");
    if (::fsync(fd) != 0)
        return abandon("schreiben");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return fail("schreiben", err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return fail("ersetzen", err);
    }
    // Make the rename itself durable; a failure here leaves the new content in place all the same.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

} // namespace quorax::platform
