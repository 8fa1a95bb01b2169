#pragma once

#include <signal.h>
#include <spawn.h>

namespace quorax::platform {

// Signals a client may ignore or block for itself; every child starts with their default handling.
inline constexpr int kSignalsDefaultInChildren[] = {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP};

// Spawn settings for a program that lives on by itself (an opened program, the next version after an
// update): default handling of kSignalsDefaultInChildren and an empty signal mask, whatever this
// process has set, and an own session. Children that end with the program are started by
// ChildProcess instead.
class SpawnAttr
{
public:
    SpawnAttr()
    {
        posix_spawnattr_init(&m_attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&m_attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : kSignalsDefaultInChildren)
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&m_attr, &defaults);
        posix_spawnattr_setflags(&m_attr,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&m_attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;

    const posix_spawnattr_t* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

} // namespace quorax::platform
