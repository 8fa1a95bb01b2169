#pragma once

// Speech output: speaks the agent's answers with a server voice (MP3 from "/api/tts") or with the local
// synthesiser (espeak-ng), lists voices, plays the test sounds and stops speech.

#include "audio/speech_player.h"
#include "audio/wav.h"
#include "core/error.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorax {

class SharedConfig;

// A voice identifier names the local voice NAME as "sapi:NAME".
inline constexpr std::string_view kLocalVoicePrefix = "sapi:";
// Answers longer than this many bytes are cut (see limitTTSLength).
inline constexpr std::size_t kTTSMaxBytes = 800;
// The samples of the voice test.
inline constexpr const char* kServerTestSentence = "Hallo, ich bin Quorax, dein persönlicher Assistent.";
inline constexpr const char* kLocalTestSentence = "Hallo, ich bin Quorax.";

// The speech output, owned by the application. Every operation may be called from any thread, the
// blocking ones (speaking, the tests) from background tasks; those tasks end before the object goes.
class TextToSpeech
{
public:
    // Reads its settings from cfg whenever it speaks: voice (`tts_voice`), server address and API key,
    // and the chosen speaker (its listed ID; empty for the default); saved settings take effect with
    // the next answer. Plays through player, by default an SDL player on the chosen speaker that
    // reports nowhere (made on first use).
    explicit TextToSpeech(std::shared_ptr<const SharedConfig> cfg = nullptr,
                          std::shared_ptr<SpeechPlayer> player = nullptr);
    // Stops what still plays.
    ~TextToSpeech();
    TextToSpeech(const TextToSpeech&) = delete;
    TextToSpeech& operator=(const TextToSpeech&) = delete;

    void setConfig(std::shared_ptr<const SharedConfig> cfg);
    // A configuration of its own holding just these settings (for tests and tools).
    void setSettings(std::string voice, std::string serverURL, std::string apiKey, std::string speakerID);
    // The player for all speech: the program sets one that reports to its sound activity, tests one of
    // their own. Empty restores the default.
    void setPlayer(std::shared_ptr<SpeechPlayer> player);

    // Speaks an answer: the server's voice when a server is configured, the local synthesiser when
    // there is none or its request fails. Returns when speaking has ended or was stopped. Calls are
    // served one after the other; one that is still waiting when StopTTS runs is dropped.
    void SpeakText(const std::string& text);
    // Stops the speech at once, skips MP3 playback until the next SpeakText begins, and drops answers
    // waiting to be spoken.
    void StopTTS();

    // Asks the server to speak text with voice and plays the answer. An error when the request fails;
    // none, whatever playback does, otherwise. Returns after playback.
    Error PlayBackendTTS(const std::string& server, const std::string& key, const std::string& text,
                         const std::string& voice);
    // Plays MP3 audio, unless a stop was requested. Returns when it has ended or was stopped.
    void playMP3Bytes(const Bytes& data);

    // Speaks a sample with the voice: a server voice through the server (when one is configured),
    // otherwise the local voice. Returns when the sample has been spoken.
    void PlayTestVoice(const std::string& voice);
    // Plays 440 Hz for 350 ms, a pause of 80 ms and 550 Hz for 200 ms. Returns after the beeps.
    void PlayTestTone();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// The server's voices: display labels (the name when a voice has none) and names, of equal length.
struct BackendVoices
{
    std::vector<std::string> labels;
    std::vector<std::string> names;
};
// The server's voices, or why it could not deliver them; a failure is also logged with its reason.
Result<BackendVoices> fetchBackendVoiceList(const std::string& server, const std::string& key);
// The same as two lists, both empty on any failure.
std::pair<std::vector<std::string>, std::vector<std::string>> FetchBackendVoices(const std::string& server,
                                                                                 const std::string& key);
// The installed local voices, German first, without the "sapi:" prefix; empty on failure.
std::vector<std::string> ListTTSVoices();

// False for an empty voice or a local one ("sapi:…"); true when the voice splits at "-" into at least
// three parts whose first two are 2 bytes long (de-DE-KatjaNeural).
bool isBackendVoice(std::string_view v);
// The text as it should be read aloud: code, Markdown marks, list bullets and links removed.
std::string stripMarkdownForTTS(std::string_view t);
// An answer longer than 800 bytes ends after its last ".", "!" or "?" at a byte position from 601 to
// 800, or else after 800 bytes; a UTF-8 character is never split (the cut moves before it).
std::string limitTTSLength(std::string t);
// The text handed to the local synthesiser: single quotes and line feeds become blanks, white space
// runs become one blank.
std::string localSpeechText(std::string_view t);
// The local voice named by a voice identifier: the name after "sapi:" without single quotes; empty
// (the default voice) for any other identifier.
std::string localVoiceName(std::string_view voice);
// The test tone as 16-bit mono PCM at 44 100 Hz.
Bytes testTonePCM();
inline constexpr int kTestToneRate = 44100;

} // namespace quorax
