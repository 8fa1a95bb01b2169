#pragma once

// Command lines for CreateProcessW, written so that the standard argument parser of a Windows program
// gives back exactly the arguments. Free of Windows headers so that the rules are checked everywhere.

#include <string>
#include <string_view>
#include <vector>

namespace quorax::platform {

// An argument that is empty or holds a blank, a tab or a double quote goes in double quotes; a double
// quote in it gets a backslash, and the backslashes in front of a double quote (also the closing one)
// are doubled. Any other argument stays as it is.
inline std::string escapeWindowsArg(std::string_view s)
{
    if (s.empty())
        return "\"\"";
    if (s.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(s);
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : s) {
        if (c == '\\') {
            ++slashes;
        } else if (c == '"') {
            out.append(slashes + 1, '\\');
            slashes = 0;
        } else {
            slashes = 0;
        }
        out.push_back(c);
    }
    out.append(slashes, '\\');
    out.push_back('"');
    return out;
}

inline std::string windowsCommandLine(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty())
            line.push_back(' ');
        line += escapeWindowsArg(a);
    }
    return line;
}

// The command line that hands command to cmd.exe unchanged. cmd.exe does not read its command with the
// standard parser, so backslash escapes would reach the command itself; with /S it drops exactly the
// outer pair of quotes and runs what is between them as typed.
inline std::string cmdExeCommandLine(std::string_view command)
{
    return "cmd.exe /S /C \"" + std::string(command) + "\"";
}

} // namespace quorax::platform
