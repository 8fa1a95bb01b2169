#include "core/base64.h"
#include "platform/secret_store.h"
#include "platform/windows/win_text.h"

#include <windows.h>

#include <dpapi.h>

namespace quorax::platform {

namespace {

constexpr std::string_view kPrefix = "dpapi:";

} // namespace

bool isProtectedSecret(std::string_view stored)
{
    return stored.starts_with(kPrefix);
}

Result<std::string> protectSecret(std::string_view plain)
{
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Quorax", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return Error(winFormat("API-Schlüssel konnte nicht geschützt werden (Fehler %lu)", GetLastError()));
    std::string stored(kPrefix);
    appendBase64(stored, std::span<const std::uint8_t>(out.pbData, out.cbData));
    LocalFree(out.pbData);
    return stored;
}

Result<std::string> unprotectSecret(std::string_view stored)
{
    if (!isProtectedSecret(stored))
        return Error("API-Schlüssel: unbekanntes Format");
    std::optional<std::vector<std::uint8_t>> bytes = decodeBase64(stored.substr(kPrefix.size()));
    if (!bytes)
        return Error("API-Schlüssel: ungültige Kodierung");
    DATA_BLOB in{static_cast<DWORD>(bytes->size()), bytes->data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return Error("API-Schlüssel konnte nicht entschlüsselt werden");
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

} // namespace quorax::platform
