#include "platform/files.h"

#include "core/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

Error pathError(const std::filesystem::path& path, int err)
{
    return Error(pathText(path) + ": " + systemErrorText(err));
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
    case ENOTDIR:
        return "Kein Ordner";
    default:
        return std::strerror(errnum);
    }
}

int lastSystemError()
{
    return errno;
}

std::string errorCodeText(const std::error_code& ec)
{
    return systemErrorText(ec.value());
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return pathError(path, errno);
    return OutputFile(path, fd);
}

Result<OutputFile> OutputFile::createUnique(const std::filesystem::path& dir, std::string_view prefix,
                                            std::string_view suffix)
{
    std::string tmpl = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    const int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0)
        return pathError(tmpl, errno);
    return OutputFile(tmpl, fd);
}

Result<OutputFile> OutputFile::openForAppend(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return pathError(path, errno);
    if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return pathError(path, err);
    }
    return OutputFile(path, fd);
}

Error OutputFile::write(const void* data, std::size_t size)
{
    if (m_handle < 0)
        return pathError(m_path, EBADF);
    if (!writeAll(static_cast<int>(m_handle), std::string_view(static_cast<const char*>(data), size)))
        return pathError(m_path, errno);
    return {};
}

Error OutputFile::makeExecutable()
{
    if (m_handle < 0 || ::fchmod(static_cast<int>(m_handle), 0755) != 0)
        return pathError(m_path, m_handle < 0 ? EBADF : errno);
    return {};
}

Error OutputFile::close()
{
    if (m_handle < 0)
        return {};
    const int fd = static_cast<int>(std::exchange(m_handle, -1));
    if (::close(fd) != 0 && errno != EINTR)
        return pathError(m_path, errno);
    return {};
}

Error replaceFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return pathError(to, errno);
    return {};
}

Result<bool> renameIfAbsent(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS)
        return pathError(from, errno);
    // A file system without the no-replace rename: a second name, then the first one goes.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno == EEXIST ? Result<bool>(false) : Result<bool>(pathError(from, errno));
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return pathError(from, err);
    }
    return true;
}

Result<std::filesystem::path> createTempFolder(std::string_view prefix)
{
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return Error("Temporärer Ordner: " + errorCodeText(ec));
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        return pathError(tmpl, errno);
    return std::filesystem::path(tmpl);
}

} // namespace quorax::platform
