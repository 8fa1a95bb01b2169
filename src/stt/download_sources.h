#pragma once

#include <string>

namespace quorax {

// Where the recogniser's programs and models are downloaded from. Both are settings of this
// installation, kept here in one place (see README, "Recogniser downloads"). Only https addresses
// are fetched: the programs are executed later, so they must arrive over verified TLS.

// The maker's download server. It serves the program archive at "/downloads/<archive>" and the
// standard model at "/downloads/ggml-small.bin". The ".example" host is a placeholder that no one
// answers: a deployment puts its own server here.
inline constexpr const char* kMakerDownloadServer = "https://downloads.quorax.example";

// The public whisper.cpp model repository; a model file "ggml-NAME.bin" lies at "<address>/<file>".
inline constexpr const char* kWhisperModelRepository =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

// The addresses in use: the two above, unless a test has pointed them elsewhere.
std::string makerDownloadServer();
std::string whisperModelRepository();

// Tests point both sources at a local server. Empty texts restore the defaults.
void setDownloadSourcesForTesting(std::string makerServer, std::string modelRepository);

} // namespace quorax
