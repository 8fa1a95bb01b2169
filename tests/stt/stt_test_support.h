#pragma once

// A private installation for recogniser tests: the program's folder (with "speech-to-text") and the
// temporary folder point into one fresh directory, the stand-in programs are linked in on demand and
// steered through a control file, and the installation's recogniser ends with it.

#include "audio/wav.h"
#include "core/task_runner.h"
#include "core/timing.h"
#include "platform/app_dir.h"
#include "stt/stt_local.h"
#include "support/ports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorax::test {

namespace fs = std::filesystem;

// A WAV file of ms milliseconds of silence.
inline std::vector<std::uint8_t> silentWav(int ms)
{
    const std::uint64_t length = static_cast<std::uint64_t>(ms) * 32;
    std::vector<std::uint8_t> wav = BuildWAVHeader(length);
    wav.resize(wav.size() + length, 0);
    return wav;
}

// The task runner of the recogniser tests, as the program has one.
inline TaskRunner& sttTasks()
{
    static TaskRunner tasks;
    return tasks;
}

// Waits until no background task of the recogniser runs any more.
inline bool waitForSTTTasks(const LocalRecogniser& recogniser, int ms = 15000)
{
    QElapsedTimer clock;
    clock.start();
    while (recogniser.runningSTTTasks() != 0) {
        if (clock.elapsed() > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SttInstall
{
public:
    SttInstall()
    {
        m_base = fs::path(m_dir.path().toStdString());
        fs::create_directories(app() / "speech-to-text");
        fs::create_directories(tmp());
        m_previousTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QByteArray::fromStdString(tmp().string()));
        qputenv("QUORAX_FAKE_WHISPER", QByteArray::fromStdString(controlFile().string()));
        setAppDirForTesting(app());
        setWhisperServerPortForTesting(freePort());
        control({});
    }
    ~SttInstall()
    {
        m_recogniser->StopWhisperServer(sttTasks());
        if (!waitForSTTTasks(*m_recogniser))
            QTest::qFail("the recogniser's tasks did not end", __FILE__, __LINE__);
        m_recogniser.reset();
        setAppDirForTesting({});
        setWhisperServerPortForTesting(0);
        qputenv("TMPDIR", m_previousTmp);
    }

    // The recogniser of this installation, as the program owns one.
    LocalRecogniser& rec() const { return *m_recogniser; }
    bool waitForTasks(int ms = 15000) const { return waitForSTTTasks(*m_recogniser, ms); }

    fs::path base() const { return m_base; }
    fs::path app() const { return m_base / "app"; }
    fs::path stt() const { return app() / "speech-to-text"; }
    fs::path tmp() const { return m_base / "tmp"; }
    fs::path controlFile() const { return m_base / "control.txt"; }
    fs::path logFile() const { return m_base / "calls.log"; }

    // Links a stand-in program (or a library) into speech-to-text under name.
    void link(const char* program, const std::string& name) const
    {
        fs::create_symlink(program, stt() / name);
    }
    // A file in speech-to-text; by default one that whisper.cpp loads as a model: it begins with the
    // ggml magic 0x67676d6c (little-endian).
    void put(const std::string& name, const std::string& content = kModelContent) const
    {
        std::ofstream(stt() / name, std::ios::binary) << content;
    }
    static constexpr const char* kModelContent = "lmggmodell";

    // Replaces the stand-ins' behaviour; the log file is always set.
    void control(const std::map<std::string, std::string>& values) const
    {
        std::ofstream out(controlFile(), std::ios::trunc);
        out << "log=" << logFile().string() << '\n';
        for (const auto& [k, v] : values)
            out << k << '=' << v << '\n';
    }

    // The stand-ins' log, one call per line.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(logFile());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::vector<std::string> callsStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& l : calls()) {
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        }
        return out;
    }

    // Files left in the temporary folder.
    std::vector<std::string> tmpLeftovers() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp()))
            names.push_back(e.path().filename().string());
        return names;
    }

private:
    QTemporaryDir m_dir;
    fs::path m_base;
    QByteArray m_previousTmp;
    std::unique_ptr<LocalRecogniser> m_recogniser = std::make_unique<LocalRecogniser>();
};

} // namespace quorax::test
