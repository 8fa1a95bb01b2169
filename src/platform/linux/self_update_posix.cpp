#include "platform/self_update.h"

#include "core/text.h"
#include "platform/files.h"
#include "platform/linux/spawn_attr.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace quorax::platform {
namespace {

std::filesystem::path oldProgramOf(const std::filesystem::path& exe)
{
    return exe.parent_path() / kOldProgramName;
}

// A copy of the running program under `to`: a second name of the same file where the file system
// allows it, else a copy with its permissions.
Error keepCopy(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::error_code ec;
    std::filesystem::remove(to, ec);
    if (::link(from.c_str(), to.c_str()) == 0)
        return {};
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec))
        return Error(errorCodeText(ec));
    return {};
}

int spawnInSession(const std::filesystem::path& program)
{
    const SpawnAttr attr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing of this process reaches the new one but the standard output and error (the log).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

} // namespace

Error handOverUpdate(const std::filesystem::path& exe, const std::filesystem::path& update)
{
    std::error_code ec;
    const std::filesystem::path old = oldProgramOf(exe);
    const auto failed = [&](const std::string& text) {
        std::filesystem::remove(update, ec);
        std::filesystem::remove(old, ec);
        return Error(text);
    };
    if (::chmod(update.c_str(), 0755) != 0)
        return failed("Programmdatei konnte nicht ersetzt werden: " + systemErrorText(errno));
    if (Error err = keepCopy(exe, old))
        return failed("Bisheriges Programm konnte nicht aufbewahrt werden: " + err.text());
    if (Error err = replaceFile(update, exe))
        return failed("Programmdatei konnte nicht ersetzt werden: " + err.text());
    return {};
}

bool handOverStartsAtExit()
{
    return true;
}

Error startHandedOverProgram(const std::filesystem::path& exe)
{
    const int rc = spawnInSession(exe);
    if (rc == 0)
        return {};
    Error failure("Neues Programm konnte nicht gestartet werden: " + systemErrorText(rc));
    // The previous program takes its place again, so that one that runs is there.
    const std::filesystem::path old = oldProgramOf(exe);
    if (Error err = replaceFile(old, exe))
        return Error(failure.text() + "; bisheriges Programm nicht zurückgestellt: " + err.text());
    if (const int again = spawnInSession(exe); again != 0)
        return Error(failure.text() +
                     "; bisheriges Programm zurückgestellt, Start fehlgeschlagen: " + systemErrorText(again));
    return Error(failure.text() + "; bisheriges Programm zurückgestellt und gestartet");
}

} // namespace quorax::platform
