#pragma once

#include <signal.h>
#include <spawn.h>

namespace quorax::platform {

// Spawn settings for every child: default handling of the signals a client may block or ignore and
// an empty signal mask, whatever this process has set; and either an own process group, so that
// killing the group also reaches whatever the program starts, or an own session for a program that
// lives on by itself.
class SpawnAttr
{
public:
    enum class Grouping
    {
        ProcessGroup,
        Session,
    };

    explicit SpawnAttr(Grouping grouping)
    {
        posix_spawnattr_init(&m_attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&m_attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&m_attr, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (grouping == Grouping::ProcessGroup) {
            posix_spawnattr_setpgroup(&m_attr, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        } else {
            flags |= POSIX_SPAWN_SETSID;
        }
        posix_spawnattr_setflags(&m_attr, flags);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&m_attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;

    const posix_spawnattr_t* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

} // namespace quorax::platform
