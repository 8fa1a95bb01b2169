#include "audio/devices.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace quorax {
namespace {

std::string nameID(const char* name)
{
    return deviceIDHex(reinterpret_cast<const std::uint8_t*>(name), std::strlen(name));
}

// At most 256 bytes, not cutting a UTF-8 sequence.
std::string listedName(const char* raw)
{
    std::string name(raw);
    if (name.size() > 256) {
        std::size_t cut = 256;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return name;
}

} // namespace

std::string deviceIDHex(const std::uint8_t* raw, std::size_t size)
{
    std::size_t used = size;
    while (used > 1 && raw[used - 1] == 0)
        --used;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * std::max<std::size_t>(used, 1));
    if (used == 0) // nothing at all: one zero byte
        return "00";
    for (std::size_t i = 0; i < used; ++i) {
        hex.push_back(digits[raw[i] >> 4]);
        hex.push_back(digits[raw[i] & 0x0F]);
    }
    return hex;
}

std::vector<AudioDevice> listAudioDevices(DeviceKind kind)
{
    const int capture = kind == DeviceKind::Capture ? 1 : 0;
    const int count = SDL_GetNumAudioDevices(capture);
    if (count < 0)
        return {};
    std::vector<AudioDevice> list;
    list.push_back({"", "Standard"});
    for (int i = 0; i < count; ++i) {
        if (const char* name = SDL_GetAudioDeviceName(i, capture))
            list.push_back({nameID(name), listedName(name)});
    }
    return list;
}

std::string audioDeviceName(DeviceKind kind, const std::string& id)
{
    if (id.empty())
        return {};
    const int capture = kind == DeviceKind::Capture ? 1 : 0;
    const int count = SDL_GetNumAudioDevices(capture);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, capture);
        if (name && nameID(name) == id)
            return name;
    }
    return {};
}

} // namespace quorax
