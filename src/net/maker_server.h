#pragma once

#include <string>

namespace quorax {

// The maker's download server: it serves the program's updates (manifest and program file), the
// recogniser's program archive and its standard model under "/downloads/". Its address is a setting
// of this installation (see README, "Self-update" and "Recogniser downloads"). The ".example" host is
// a placeholder that no one answers: a deployment puts its own server here. Only https is fetched.
inline constexpr const char* kMakerDownloadServer = "https://downloads.quorax.example";

// The address in use: the one above unless a test has pointed it elsewhere.
std::string makerDownloadServer();

// Tests point the server at a local one. An empty text restores the default.
void setMakerDownloadServerForTesting(std::string address);

} // namespace quorax
