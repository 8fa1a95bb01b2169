#pragma once

#include "net/maker_server.h"

#include <string>

namespace quorax {

// Where the recogniser's programs and models are downloaded from. Both are settings of this
// installation, kept here in one place (see README, "Recogniser downloads"). Only https addresses
// are fetched: the programs are executed later, so they must arrive over verified TLS.

// The maker's download server (net/maker_server.h) serves the program archive at
// "/downloads/<archive>", its signature at "/downloads/<archive>.sig" and the standard model at
// "/downloads/ggml-small.bin".

// The public whisper.cpp model repository; a model file "ggml-NAME.bin" lies at "<address>/<file>".
inline constexpr const char* kWhisperModelRepository =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

// The address in use: the one above, unless a test has pointed it elsewhere.
std::string whisperModelRepository();

// Tests point both sources at a local server. Empty texts restore the defaults.
void setDownloadSourcesForTesting(std::string makerServer, std::string modelRepository);

} // namespace quorax
