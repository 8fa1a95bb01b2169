#pragma once

// An Ed25519 key pair made for one test run, standing in for the maker's release key: signs files
// as scripts/sign-release does and makes the program check against its public half.

#include "core/base64.h"
#include "net/release_signature.h"

#include <QByteArray>

#include <sodium.h>

#include <span>
#include <string>

namespace quorax::test {

class TestReleaseKey
{
public:
    TestReleaseKey()
    {
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(m_public, m_secret);
    }

    // The program checks releases against this key until reset.
    void install() const { setReleasePublicKeyForTesting(std::string(m_public, m_public + sizeof m_public)); }
    static void reset() { setReleasePublicKeyForTesting({}); }

    // Base64 of the detached signature of data.
    std::string sign(const QByteArray& data) const
    {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.constData()),
                             static_cast<unsigned long long>(data.size()), m_secret);
        return base64(sig, sizeof sig);
    }
    std::string publicBase64() const { return base64(m_public, sizeof m_public); }
    // The secret key as scripts/sign-release reads it.
    std::string secretBase64() const { return base64(m_secret, sizeof m_secret); }

private:
    static std::string base64(const unsigned char* p, std::size_t n)
    {
        std::string out;
        appendBase64(out, std::span<const std::uint8_t>(p, n));
        return out;
    }

    unsigned char m_public[crypto_sign_PUBLICKEYBYTES];
    unsigned char m_secret[crypto_sign_SECRETKEYBYTES];
};

} // namespace quorax::test
