#include "platform/secret_store.h"
#include "platform/user_dirs.h"

#include "core/text.h"
#include "platform/files.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorax::platform {
namespace {

constexpr std::string_view kPrefix = "enc:v1:";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The key lives in the user's configuration folder, whether the program is portable or installed.
std::filesystem::path keyDir()
{
    return userConfigDir();
}

enum class KeyState
{
    Ok,
    Missing,
    Invalid
};

KeyState readKey(const std::filesystem::path& file, Key& key)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? KeyState::Missing : KeyState::Invalid;
    unsigned char buf[crypto_secretbox_KEYBYTES + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != key.size()) {
        sodium_memzero(buf, sizeof buf);
        return KeyState::Invalid;
    }
    std::copy(buf, buf + key.size(), key.begin());
    sodium_memzero(buf, sizeof buf);
    return KeyState::Ok;
}

// Writes a new random key. With replace false an existing key file wins (another process may have
// created it at the same moment); with replace true an unusable one is overwritten.
Error createKey(const std::filesystem::path& file, bool replace, Key& key)
{
    randombytes_buf(key.data(), key.size());
    std::string tmpl = (file.parent_path() / ".secret.key.XXXXXX").string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        return Error("Schlüsseldatei kann nicht angelegt werden: " + systemErrorText(errno));
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) {
        if (replace) {
            ok = ::rename(tmpl.c_str(), file.c_str()) == 0;
        } else if (::link(tmpl.c_str(), file.c_str()) != 0) {
            ok = false;
            if (errno == EEXIST) {
                ::unlink(tmpl.c_str());
                return readKey(file, key) == KeyState::Ok ? Error() : Error("Schlüsseldatei ist unbrauchbar");
            }
        }
    }
    const int err = errno;
    ::unlink(tmpl.c_str());
    if (!ok)
        return Error("Schlüsseldatei kann nicht geschrieben werden: " + systemErrorText(err));
    return {};
}

std::string toBase64(const std::vector<unsigned char>& bin)
{
    std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bin.data(), bin.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // drop the terminating NUL
    return out;
}

bool fromBase64(std::string_view text, std::vector<unsigned char>& bin)
{
    bin.resize(text.size());
    std::size_t len = 0;
    if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    bin.resize(len);
    return true;
}

} // namespace

bool isProtectedSecret(std::string_view stored)
{
    return stored.starts_with(kPrefix);
}

Result<std::string> protectSecret(std::string_view plain)
{
    if (!sodiumReady())
        return Error("Verschlüsselung nicht verfügbar");
    const std::filesystem::path dir = keyDir();
    if (dir.empty())
        return Error("Kein Benutzerordner für die Schlüsseldatei");
    if (!makePrivateDirs(dir))
        return Error("Ordner für die Schlüsseldatei kann nicht angelegt werden: " + systemErrorText(errno));
    const std::filesystem::path file = dir / "secret.key";

    Key key;
    const KeyState state = readKey(file, key);
    if (state != KeyState::Ok) {
        if (Error err = createKey(file, state == KeyState::Invalid, key))
            return err;
    }

    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key.data());
    sodium_memzero(key.data(), key.size());
    return std::string(kPrefix) + toBase64(box);
}

Result<std::string> unprotectSecret(std::string_view stored)
{
    if (!sodiumReady())
        return Error("Verschlüsselung nicht verfügbar");
    if (!isProtectedSecret(stored))
        return Error("Wert ist nicht verschlüsselt");
    std::vector<unsigned char> box;
    if (!fromBase64(stored.substr(kPrefix.size()), box) ||
        box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return Error("verschlüsselter Wert ist beschädigt");

    const std::filesystem::path dir = keyDir();
    Key key;
    switch (dir.empty() ? KeyState::Missing : readKey(dir / "secret.key", key)) {
    case KeyState::Ok:
        break;
    case KeyState::Missing:
        return Error("Schlüsseldatei fehlt");
    case KeyState::Invalid:
        return Error("Schlüsseldatei ist unbrauchbar");
    }

    std::string plain(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    const int rc = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(plain.data()), box.data() + crypto_secretbox_NONCEBYTES,
        box.size() - crypto_secretbox_NONCEBYTES, box.data(), key.data());
    sodium_memzero(key.data(), key.size());
    if (rc != 0)
        return Error("verschlüsselter Wert passt nicht zur Schlüsseldatei");
    return plain;
}

} // namespace quorax::platform
