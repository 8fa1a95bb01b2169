#pragma once

// Where the local recogniser lives and what its files are called: its folder in the program's data
// folder, the program names on this system, the server's port, the program archive and the downloadable
// models. Both the recogniser chain and its downloads use this.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorax {

// The recogniser's folder "speech-to-text" inside the program's data folder (appDataDir(): beside the
// executable, or the user's data folder for an installed program).
std::filesystem::path sttDir();

// The whisper.cpp programs without the system's program suffix: the server, then the command-line
// programs in search order.
inline constexpr std::string_view kWhisperServerStem = "whisper-server";
inline constexpr std::array<std::string_view, 3> kWhisperCLIStems = {"whisper-cli", "whisper", "main"};
inline constexpr std::array<std::string_view, 4> kWhisperProgramStems = {"whisper-cli", "whisper-server",
                                                                         "whisper", "main"};

// The file names inside sttDir() on this system ("whisper-server", or "whisper-server.exe" on
// Windows).
std::string whisperServerProgram();
std::vector<std::string> whisperCLIPrograms();

// The program archive on the maker's download server ("whisper-bin-linux-x64.zip" here).
std::string whisperArchiveName();

// The TCP port on 127.0.0.1 the recogniser server is started on when nothing else holds it: 15748
// unless a test has chosen another.
int preferredWhisperServerPort();
void setWhisperServerPortForTesting(int port); // 0 restores 15748

// One downloadable model.
struct STTModelDef
{
    std::string Label;
    std::string Filename;
    std::string URL;
    int SizeMB = 0;
    std::string Note;
    // The published SHA-1 digest of the file (40 lower-case hexadecimal digits); a download is
    // checked against it before the file gets its name.
    std::string SHA1;
};

// The downloadable models, in the order they are offered.
std::vector<STTModelDef> sttModelTable();

// The published SHA-1 digest of a model file of the table; empty for a file not in it.
std::string modelSha1(const std::string& filename);

// Tests serve models of their own: their digests replace the published ones. An empty digest
// restores the published one.
void setModelSha1ForTesting(const std::string& filename, std::string sha1);

} // namespace quorax
