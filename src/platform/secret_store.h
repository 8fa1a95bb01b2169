#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace quorax::platform {

// Secrets at rest (the API key in the configuration file), protected with a key that belongs to the
// current user's account. On Linux: libsodium secretbox with a random key in
// $XDG_CONFIG_HOME/quorax/secret.key (folder 0700, file 0600); the stored form is "enc:v1:" followed by
// Base64(nonce ‖ ciphertext). Each protection uses a fresh nonce.

// Whether a stored value carries this platform's protection marker. Anything else is a plain value.
bool isProtectedSecret(std::string_view stored);

// The stored form of plain. Creates the user's key on first use.
Result<std::string> protectSecret(std::string_view plain);

// The plain value of a protected one. Fails (without naming the value) when the key is missing or the
// value was not protected with it or has been altered.
Result<std::string> unprotectSecret(std::string_view stored);

} // namespace quorax::platform
