#pragma once

// Shared by the two stand-ins for the whisper.cpp programs. Both read their behaviour from the file
// named by the environment variable QUORAX_FAKE_WHISPER, lines of key=value (read again for every
// run or request), and append what they were given to the file named by its "log" key. Like the real
// programs they log their progress on standard error, report failures only there and through their
// exit status, and live on when their parent ends.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifdef FAKE_WHISPER_SHARED
extern "C" int fake_whisper_library();
#endif

namespace fake {

// A program of a shared build uses its library from the start, as the real ones do.
inline bool libraryLoaded()
{
#ifdef FAKE_WHISPER_SHARED
    return fake_whisper_library() == 1;
#else
    return true;
#endif
}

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

// The transcript's segments: "segments" split at "|" (a transcript of several sentences), else the
// one segment "text" ("Hallo Welt" unless set; empty for silence).
inline std::vector<std::string> segments(const std::map<std::string, std::string>& control)
{
    const auto it = control.find("segments");
    if (it == control.end()) {
        const std::string text = value(control, "text", "Hallo Welt");
        return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text};
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = it->second.find('|', start);
        out.push_back(it->second.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

// What whisper.cpp logs while it loads a model, and whether the model loads: a model file begins
// with the ggml magic 0x67676d6c (little-endian). A file that does not gets the real programs' lines
// for it.
inline bool loadModel(const std::string& path)
{
    std::fprintf(stderr, "whisper_init_from_file_with_params_no_state: loading model from '%s'\n",
                 path.c_str());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "whisper_init_from_file_with_params_no_state: failed to open '%s'\n",
                     path.c_str());
        return false;
    }
    std::fprintf(stderr, "whisper_init_with_params_no_state: use gpu    = 1\n"
                         "whisper_init_with_params_no_state: flash attn = 0\n"
                         "whisper_model_load: loading model\n");
    char magic[4] = {};
    in.read(magic, 4);
    if (!in || std::memcmp(magic, "lmgg", 4) != 0) {
        std::fprintf(stderr, "whisper_model_load: invalid model data (bad magic)\n"
                             "whisper_init_with_params_no_state: failed to load model\n");
        return false;
    }
    std::fprintf(stderr,
                 "whisper_model_load: n_vocab       = 51865\n"
                 "whisper_model_load: n_audio_ctx   = 1500\n"
                 "whisper_model_load: type          = 3 (small)\n"
                 "whisper_model_load:      CPU total size =   487.00 MB\n"
                 "whisper_init_state: compute buffer (decode) =   97.40 MB\n"
                 "\nsystem_info: n_threads = 2 / 2 | WHISPER : COREML = 0 | OPENVINO = 0 | CPU : SSE3 = 1 "
                 "| AVX = 1 | AVX2 = 1 | F16C = 1 | FMA = 1 |\n");
    return true;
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
