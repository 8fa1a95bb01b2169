#pragma once

// Shared by the two stand-ins for the whisper.cpp programs. Both read their behaviour from the file
// named by the environment variable QUORAX_FAKE_WHISPER, lines of key=value (read again for every
// run or request), and append what they were given to the file named by its "log" key.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fake {

inline std::map<std::string, std::string> readControl()
{
    std::map<std::string, std::string> control;
    const char* file = std::getenv("QUORAX_FAKE_WHISPER");
    if (!file)
        return control;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            control[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return control;
}

inline std::string value(const std::map<std::string, std::string>& control, const std::string& key,
                         const std::string& fallback = {})
{
    const auto it = control.find(key);
    return it == control.end() ? fallback : it->second;
}

inline void appendLog(const std::map<std::string, std::string>& control, const std::string& line)
{
    const std::string path = value(control, "log");
    if (path.empty())
        return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

inline bool fileExists(const std::string& path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The client must never hand its own standard input to a recogniser program.
inline bool stdinIsNullDevice()
{
    struct stat in
    {
    }, null{};
    return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
           in.st_rdev == null.st_rdev;
}

inline std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

} // namespace fake
