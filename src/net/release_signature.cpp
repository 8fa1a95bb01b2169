#include "net/release_signature.h"

#include "core/base64.h"
#include "core/log.h"
#include "platform/files.h"

#include <QCryptographicHash>
#include <QFile>

#include <sodium.h>

#include <mutex>

#ifndef QUORAX_RELEASE_PUBLIC_KEY
#error "QUORAX_RELEASE_PUBLIC_KEY (Base64 of the release key) is set by the build"
#endif

namespace quorax {
namespace {

std::mutex g_keyMu;
std::string g_keyOverride;

std::string_view trimmed(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

QString qPath(const std::filesystem::path& p)
{
    return QString::fromStdString(platform::pathText(p));
}

} // namespace

std::string releasePublicKey()
{
    {
        std::lock_guard lock(g_keyMu);
        if (!g_keyOverride.empty())
            return g_keyOverride;
    }
    const std::optional<std::vector<std::uint8_t>> key = decodeBase64(QUORAX_RELEASE_PUBLIC_KEY);
    if (!key || key->size() != kReleaseKeyBytes)
        return {};
    return std::string(key->begin(), key->end());
}

void setReleasePublicKeyForTesting(std::string rawKey)
{
    std::lock_guard lock(g_keyMu);
    g_keyOverride = std::move(rawKey);
}

Error verifyReleaseSignature(const std::filesystem::path& file, std::string_view signatureBase64)
{
    const std::string_view text = trimmed(signatureBase64);
    if (text.empty())
        return Error("Signatur fehlt");
    const Error invalid("Signatur ungültig");
    const std::optional<std::vector<std::uint8_t>> signature = decodeBase64(text);
    if (!signature || signature->size() != kReleaseSignatureBytes)
        return invalid;
    const std::string key = releasePublicKey();
    if (key.size() != kReleaseKeyBytes) {
        logf("[update] Der eingebaute Prüfschlüssel ist kein Ed25519-Schlüssel");
        return invalid;
    }
    if (sodium_init() < 0)
        return Error("libsodium nicht verfügbar");

    QFile f(qPath(file));
    if (!f.open(QIODevice::ReadOnly))
        return Error(f.errorString().toStdString());
    const qint64 size = f.size();
    const unsigned char* bytes = nullptr;
    if (size > 0) {
        bytes = f.map(0, size);
        if (!bytes)
            return Error(f.errorString().toStdString());
    }
    static const unsigned char kNothing = 0;
    const int rc = crypto_sign_verify_detached(signature->data(), bytes ? bytes : &kNothing,
                                               static_cast<unsigned long long>(size),
                                               reinterpret_cast<const unsigned char*>(key.data()));
    if (bytes)
        f.unmap(const_cast<unsigned char*>(bytes));
    return rc == 0 ? Error() : invalid;
}

Result<std::string> fileSha1Hex(const std::filesystem::path& file)
{
    QFile f(qPath(file));
    if (!f.open(QIODevice::ReadOnly))
        return Error(f.errorString().toStdString());
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!hash.addData(&f))
        return Error(f.errorString().toStdString());
    return hash.result().toHex().toStdString();
}

} // namespace quorax
