#pragma once

#include "audio/sound_activity.h"
#include "core/bounded_queue.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorax {

// Signed 16-bit little-endian interleaved PCM at a rate and channel count of its own.
struct PcmFormat
{
    int rate = 0;
    int channels = 0;

    bool operator==(const PcmFormat&) const = default;
};

// One stream of speech on the speaker, from its first sample to its end. Used by one thread; the stop
// signal it was opened with ends it from any other thread.
class SpeechOutput
{
public:
    virtual ~SpeechOutput() = default;

    // Queues PCM in the stream's format. Waits while about a second of audio is already waiting, so a
    // long text never piles up in memory. False once the stream was stopped or its device failed.
    virtual bool write(const std::uint8_t* pcm, std::size_t size) = 0;
    // Waits until everything written has been heard, or until the stop signal, then releases the
    // speaker.
    virtual void finish() = 0;
};

// Plays speech, each stream on a speaker of its own choosing: a stream can tell when it has been
// heard and can be dropped. newMixingSpeechPlayer (audio/audio.h) mixes the streams into the
// program's one playback device; newSdlSpeechPlayer opens a device for every stream and leaves the
// mixing to the sound server.
class SpeechPlayer
{
public:
    virtual ~SpeechPlayer() = default;

    // Opens the speaker with the listed ID (empty, or one no longer present: the default speaker).
    // When stop fires, playback ends at once and whatever waits is dropped. None when the speaker
    // cannot be opened.
    virtual std::unique_ptr<SpeechOutput> open(PcmFormat format, const std::string& speakerID,
                                               std::shared_ptr<DoneSignal> stop) = 0;
};

// Plays through SDL's audio subsystem, converting to 16-bit stereo at 44 100 Hz. Initialises the
// subsystem for its lifetime (SDL counts the users); fails when no audio backend works. Every stream
// reports what it plays to sound, when given.
std::shared_ptr<SpeechPlayer> newSdlSpeechPlayer(std::shared_ptr<SoundActivity> sound = {});

} // namespace quorax
