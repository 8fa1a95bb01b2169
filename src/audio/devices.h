#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorax {

// One listed sound device. The default entry has an empty ID and the Name "Standard".
struct AudioDevice
{
    std::string ID;
    std::string Name;

    bool operator==(const AudioDevice&) const = default;
};

enum class DeviceKind
{
    Playback,
    Capture,
};

// A device identifier in its listed form: the raw bytes as lower-case hexadecimal, two digits per
// byte, trailing zero bytes left off, at least one byte written.
std::string deviceIDHex(const std::uint8_t* raw, std::size_t size);

// "Standard" first, then the devices of the kind in the audio layer's order; empty when the devices
// cannot be enumerated. The audio subsystem must be initialised.
std::vector<AudioDevice> listAudioDevices(DeviceKind kind);

// The audio layer's name of the device with the listed ID, for opening it; empty (the default device)
// for an empty ID or one that is no longer present.
std::string audioDeviceName(DeviceKind kind, const std::string& id);

} // namespace quorax
