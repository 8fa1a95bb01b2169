#include "tts/local_synth.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

extern char** environ;

namespace quorax {
namespace {

constexpr std::size_t kMaxWavHeader = 64 * 1024;

std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

bool tagIs(const std::uint8_t* p, const char* tag)
{
    return p[0] == tag[0] && p[1] == tag[1] && p[2] == tag[2] && p[3] == tag[3];
}

} // namespace

std::vector<std::string> localSynthArgs(const std::string& voice, const std::string& text)
{
    return {kLocalSynthProgram,
            "-v",
            voice.empty() ? kLocalDefaultVoice : voice,
            "-s",
            std::to_string(kLocalSynthWordsPerMinute),
            "--stdout",
            "--",
            text};
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Default signal handling and an empty mask, whatever this process blocks or ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<char*> cargv;
    for (const std::string& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::~ChildProcess()
{
    if (!m_reaped)
        ::kill(m_pid, SIGKILL);
    wait();
}

std::size_t ChildProcess::read(std::uint8_t* buf, std::size_t size)
{
    if (m_fd < 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, buf, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return 0;
    }
}

int ChildProcess::wait()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_reaped)
        return m_status;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    m_reaped = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    return m_status;
}

std::optional<std::string> runAndCapture(const std::vector<std::string>& argv)
{
    std::unique_ptr<ChildProcess> child = ChildProcess::start(argv);
    if (!child)
        return std::nullopt;
    std::string out;
    std::uint8_t buf[16384];
    while (std::size_t n = child->read(buf, sizeof buf))
        out.append(reinterpret_cast<const char*>(buf), n);
    if (child->wait() != 0)
        return std::nullopt;
    return out;
}

std::vector<std::uint8_t> WavStreamReader::feed(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> samples;
    if (m_state == State::Invalid)
        return samples;
    const std::uint8_t* rest = data;
    std::size_t restSize = size;
    if (m_state == State::Header) {
        m_head.insert(m_head.end(), data, data + size);
        restSize = 0;
        if (m_head.size() < 12)
            return samples;
        if (!tagIs(m_head.data(), "RIFF") || !tagIs(m_head.data() + 8, "WAVE")) {
            m_state = State::Invalid;
            return samples;
        }
        std::size_t at = 12;
        for (;;) {
            if (m_head.size() < at + 8) {
                if (m_head.size() > kMaxWavHeader)
                    m_state = State::Invalid;
                return samples;
            }
            const std::uint8_t* chunk = m_head.data() + at;
            const std::uint32_t chunkSize = le32(chunk + 4);
            if (tagIs(chunk, "data")) {
                if (!m_haveFormat) {
                    m_state = State::Invalid;
                    return samples;
                }
                // A streaming writer does not know the size: 0 or a value near the 32-bit limit.
                m_remaining = (chunkSize == 0 || chunkSize >= 0x7FFF0000u) ? UINT64_MAX : chunkSize;
                m_state = State::Samples;
                rest = m_head.data() + at + 8;
                restSize = m_head.size() - at - 8;
                break;
            }
            const std::size_t next = at + 8 + chunkSize + (chunkSize & 1);
            if (next > kMaxWavHeader) {
                m_state = State::Invalid;
                return samples;
            }
            if (tagIs(chunk, "fmt ")) {
                if (m_head.size() < at + 8 + 16)
                    return samples;
                const std::uint16_t formatTag = le16(chunk + 8);
                const std::uint16_t channels = le16(chunk + 10);
                const std::uint32_t rate = le32(chunk + 12);
                const std::uint16_t bits = le16(chunk + 22);
                if ((formatTag != 1 && formatTag != 0xFFFE) || bits != 16 || channels == 0 || channels > 8 ||
                    rate == 0 || rate > 384000) {
                    m_state = State::Invalid;
                    return samples;
                }
                m_format = {static_cast<int>(rate), channels};
                m_haveFormat = true;
            }
            at = next;
        }
    }

    // Whole sample frames only; a partial frame waits for the next call.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(restSize, m_remaining));
    m_remaining -= take;
    samples = std::move(m_carry);
    samples.insert(samples.end(), rest, rest + take);
    m_carry.clear();
    const std::size_t frame = static_cast<std::size_t>(m_format.channels) * 2;
    const std::size_t whole = samples.size() - samples.size() % frame;
    m_carry.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole), samples.end());
    samples.resize(whole);
    if (m_state == State::Samples && !m_head.empty())
        m_head.clear();
    return samples;
}

} // namespace quorax
