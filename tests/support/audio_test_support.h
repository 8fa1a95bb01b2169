#pragma once

#include "audio/wav.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quorax::test {

// Appends n samples of one value, 16-bit little-endian.
inline void appendSamples(Bytes& out, std::int16_t value, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
        out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
}

// A microphone frame of n samples whose level (RMS) is exactly value.
inline Bytes constantFrame(std::int16_t value, std::size_t samples = 160)
{
    Bytes f;
    appendSamples(f, value, samples);
    return f;
}

// Samples that alternate in sign and step through a pattern, so that no two frames of a stream look
// alike and no sample is zero.
inline Bytes patternPCM(std::size_t bytes, std::uint32_t seed)
{
    Bytes out(bytes);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<std::uint8_t>((x >> 24) | 1);
    }
    return out;
}

// A sine tone of 16-bit stereo PCM at 44 100 Hz.
inline Bytes stereoTone(double hz, int ms, double amplitude)
{
    Bytes out;
    const int frames = 44100 * ms / 1000;
    for (int i = 0; i < frames; ++i) {
        const auto s =
            static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 44100.0)));
        appendSamples(out, s, 2);
    }
    return out;
}

inline void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return {};
    Bytes data(static_cast<std::size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(f.gcount()));
    return data;
}

// Index of the first occurrence of needle in hay, or -1.
inline long long findBytes(const Bytes& hay, const Bytes& needle)
{
    if (needle.empty() || hay.size() < needle.size())
        return -1;
    const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? -1 : static_cast<long long>(it - hay.begin());
}

// Sets environment variables for the lifetime of the object and restores them afterwards.
class ScopedEnv
{
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        for (const auto& [name, old] : m_saved) {
            if (old.isNull())
                qunsetenv(name.c_str());
            else
                qputenv(name.c_str(), old);
        }
    }
    void set(const std::string& name, const std::string& value)
    {
        if (!m_saved.count(name))
            m_saved[name] = qEnvironmentVariableIsSet(name.c_str()) ? qgetenv(name.c_str()) : QByteArray();
        qputenv(name.c_str(), QByteArray::fromStdString(value));
    }
    void unset(const std::string& name)
    {
        if (!m_saved.count(name))
            m_saved[name] = qEnvironmentVariableIsSet(name.c_str()) ? qgetenv(name.c_str()) : QByteArray();
        qunsetenv(name.c_str());
    }

private:
    std::map<std::string, QByteArray> m_saved;
};

// SDL's "disk" audio driver in a temporary folder: the microphone reads micFile (silence after its
// end), the speaker writes speakerFile. Each period takes delayMs (-1: real time).
class DiskAudio
{
public:
    explicit DiskAudio(int delayMs = -1)
    {
        m_env.set("SDL_AUDIODRIVER", "disk");
        m_env.set("SDL_DISKAUDIOFILE", speakerFile());
        m_env.set("SDL_DISKAUDIOFILEIN", micFile());
        if (delayMs >= 0)
            m_env.set("SDL_DISKAUDIODELAY", std::to_string(delayMs));
        else
            m_env.unset("SDL_DISKAUDIODELAY");
    }
    std::string micFile() const { return m_dir.filePath("mic.raw").toStdString(); }
    std::string speakerFile() const { return m_dir.filePath("speaker.raw").toStdString(); }
    void setMic(const Bytes& pcm) const { writeFile(micFile(), pcm); }
    void setDelay(int delayMs) { m_env.set("SDL_DISKAUDIODELAY", std::to_string(delayMs)); }

private:
    QTemporaryDir m_dir;
    ScopedEnv m_env;
};

} // namespace quorax::test
