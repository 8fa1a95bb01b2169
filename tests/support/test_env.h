#pragma once

#include "core/log.h"

#include <QTemporaryDir>
#include <QtGlobal>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorax::test {

inline std::filesystem::path toPath(const QTemporaryDir& dir)
{
    return std::filesystem::path(dir.path().toStdString());
}

// Points the per-user configuration folder (where the secret key lives) to a fresh temporary folder
// for the lifetime of the object.
class PrivateUserConfig
{
public:
    PrivateUserConfig()
    {
        m_previous = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_dir.path().toUtf8());
    }
    ~PrivateUserConfig() { qputenv("XDG_CONFIG_HOME", m_previous); }

    std::filesystem::path path() const { return toPath(m_dir); }
    std::filesystem::path keyFile() const { return path() / "quorax" / "secret.key"; }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

// Collects the process log's lines while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        setLogSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~LogCapture() { setLogSinkForTesting({}); }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::string joined() const
    {
        std::string all;
        for (const auto& l : lines())
            all.append(l).push_back('\n');
        return all;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace quorax::test
