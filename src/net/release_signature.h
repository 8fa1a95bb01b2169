#pragma once

#include "core/error.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorax {

// Checks on downloaded files before they are run, loaded or unpacked.
//
// Releases (the program's updates, the recogniser's program archive) are signed by the maker with
// Ed25519: a detached signature over the file's bytes, given as Base64 text (the update manifest's
// "signature", the archive's ".sig" file; see scripts/sign-release). The public key is a build
// setting (CMake cache variable QUORAX_RELEASE_PUBLIC_KEY, Base64 of the 32-byte key).

inline constexpr std::size_t kReleaseKeyBytes = 32;
inline constexpr std::size_t kReleaseSignatureBytes = 64;

// The public key releases are checked with (32 bytes), or empty when the built-in setting is not a
// valid key.
std::string releasePublicKey();

// Tests check against a key of their own (32 raw bytes). An empty text restores the built-in key.
void setReleasePublicKeyForTesting(std::string rawKey);

// Whether signatureBase64 (surrounding white space ignored) is the release key's signature of the
// file's bytes. Fails with "Signatur fehlt" for an empty text and "Signatur ungültig" for anything
// else that is not a valid signature of exactly this file; with the reason when the file cannot be
// read.
Error verifyReleaseSignature(const std::filesystem::path& file, std::string_view signatureBase64);

// The SHA-1 digest of the file's bytes as 40 lower-case hexadecimal digits.
Result<std::string> fileSha1Hex(const std::filesystem::path& file);

} // namespace quorax
