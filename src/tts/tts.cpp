#include "tts/tts.h"

#include "config/shared_config.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "net/http_api.h"
#include "platform/process.h"
#include "platform/system_speech.h"
#include "tts/local_synth.h"

#include <mpg123.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

namespace quorax {
namespace {} // namespace

// The speech output's state.
struct TextToSpeech::State
{
    std::mutex ttsMu;
    // Guarded by ttsMu: the configuration the settings are read from ...
    std::shared_ptr<const SharedConfig> cfg;
    // ... the stop rules ...
    bool ttsStopRequested = false;
    // Stop signals of the MP3 playbacks and of the local voice's answer audio now playing.
    std::vector<std::shared_ptr<DoneSignal>> ttsPlaybacks;
    // The local synthesiser process speaking an answer; it is reaped only after it has been taken out
    // of here, so the ID never names another process.
    std::shared_ptr<platform::ChildProcess> ttsSAPIProcess;
    // ... the order of answers: one speaks at a time, the others wait for their turn ...
    bool answerSpeaking = false;
    std::uint64_t stopCount = 0; // StopTTS calls so far; a waiting answer that sees it change is dropped
    std::condition_variable turn;
    // ... and the player set by the program, replacing the default one, which is made on first use.
    std::shared_ptr<SpeechPlayer> player;
    std::shared_ptr<SpeechPlayer> defaultPlayer;
};

namespace {

using TTSState = TextToSpeech::State;

// The speech settings as the configuration holds them now; empty without a configuration.
struct TTSSettings
{
    std::string voice;
    std::string server;
    std::string key;
    std::string speakerID;
};

TTSSettings settings(TTSState& st)
{
    std::shared_ptr<const SharedConfig> cfg;
    {
        std::lock_guard lock(st.ttsMu);
        cfg = st.cfg;
    }
    if (!cfg)
        return {};
    return cfg->read([](const Config& c) {
        return TTSSettings{c.TTSVoice, c.ServerURL, c.APIKey, c.SpeakerID};
    });
}

// The player for speech; none when the audio layer is not available. Takes ttsMu itself: the audio
// layer is set up on first use, outside the lock.
std::shared_ptr<SpeechPlayer> currentPlayer(TTSState& st)
{
    {
        std::lock_guard lock(st.ttsMu);
        if (st.player)
            return st.player;
        if (st.defaultPlayer)
            return st.defaultPlayer;
    }
    std::shared_ptr<SpeechPlayer> made = newSdlSpeechPlayer();
    std::lock_guard lock(st.ttsMu);
    if (!st.defaultPlayer)
        st.defaultPlayer = std::move(made);
    return st.player ? st.player : st.defaultPlayer;
}

void removePlayback(TTSState& st, const std::shared_ptr<DoneSignal>& stop)
{
    std::lock_guard lock(st.ttsMu);
    std::erase(st.ttsPlaybacks, stop);
}

// Decodes MP3 with libmpg123's feed interface at the file's own rate and channel count, and plays it.
void playMP3(const Bytes& data, SpeechPlayer& player, const std::string& speakerID,
             const std::shared_ptr<DoneSignal>& stop)
{
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) {
        logf("[tts] MP3-Decoder nicht verfügbar: %s", mpg123_plain_strerror(err));
        return;
    }
    struct Handle
    {
        mpg123_handle* h;
        ~Handle() { mpg123_delete(h); }
    } handle{mh};
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // 16-bit samples at whatever rate and channel count the file has.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (std::size_t i = 0; i < rateCount; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(mh) != MPG123_OK) {
        logf("[tts] MP3-Decoder nicht verfügbar: %s", mpg123_strerror(mh));
        return;
    }

    constexpr std::size_t kFeedChunk = 64 * 1024;
    std::size_t fed = 0;
    std::unique_ptr<SpeechOutput> out;
    PcmFormat format;
    std::vector<unsigned char> pcm(64 * 1024);
    while (!stop->fired()) {
        std::size_t done = 0;
        const int rc = mpg123_read(mh, pcm.data(), pcm.size(), &done);
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mh, &rate, &channels, &encoding);
            const PcmFormat next{static_cast<int>(rate), channels};
            if (!out || next != format) {
                if (out)
                    out->finish();
                format = next;
                out = player.open(format, speakerID, stop);
                if (!out)
                    return;
            }
            continue;
        }
        if (done > 0 && out && !out->write(pcm.data(), done))
            break;
        if (rc == MPG123_NEED_MORE) {
            if (fed == data.size())
                break; // the end of the data; a cut-off last frame is left out
            const std::size_t n = std::min(kFeedChunk, data.size() - fed);
            if (mpg123_feed(mh, data.data() + fed, n) != MPG123_OK)
                break;
            fed += n;
            continue;
        }
        if (rc == MPG123_DONE)
            break;
        if (rc != MPG123_OK) {
            logf("[tts] MP3 nicht lesbar: %s", mpg123_strerror(mh));
            break;
        }
    }
    if (out)
        out->finish();
}

enum class LocalUse
{
    Answer, // stored for StopTTS
    Sample, // a voice test: not stopped by StopTTS
};

// Speaks text with a system voice that speaks by itself; it picks the default voice itself when the
// named one is missing, so this always counts as spoken.
bool waitForSelfSpeaking(TTSState& st, const std::shared_ptr<platform::ChildProcess>& child, LocalUse use)
{
    if (use == LocalUse::Answer) {
        std::lock_guard lock(st.ttsMu);
        // A stop that came while the server was asked also holds for the local voice.
        if (st.ttsStopRequested)
            return true; // the child is killed on the way out
        st.ttsSAPIProcess = child;
    }
    while (!child->waitForExit(std::chrono::hours(1))) {
    }
    if (use == LocalUse::Answer) {
        std::lock_guard lock(st.ttsMu);
        if (st.ttsSAPIProcess == child)
            st.ttsSAPIProcess.reset();
    }
    return true;
}

// Speaks text with the local synthesiser. One that hands over its audio is streamed to the speaker
// while it is made. False when the synthesiser ended without any audio (it does not know the voice)
// and no stop intervened.
bool speakLocallyWith(TTSState& st, const std::string& text, const std::string& voice, LocalUse use)
{
    Result<platform::LocalSpeech> started = platform::startLocalSpeech(text, voice, use == LocalUse::Sample);
    if (!started) {
        logf("[tts] %s", started.error().text().c_str());
        return true;
    }
    std::shared_ptr<platform::ChildProcess> child = started->process;
    if (!started->wavOutput)
        return waitForSelfSpeaking(st, child, use);
    auto stop = std::make_shared<DoneSignal>();
    const std::shared_ptr<SpeechPlayer> player = currentPlayer(st);
    const std::string speakerID = settings(st).speakerID;
    {
        std::lock_guard lock(st.ttsMu);
        // A stop that came while the server was asked also holds for the local voice.
        if (use == LocalUse::Answer && st.ttsStopRequested)
            return true; // the child is killed and reaped on the way out
        if (use == LocalUse::Answer) {
            st.ttsSAPIProcess = child;
            st.ttsPlaybacks.push_back(stop);
        }
    }

    WavStreamReader wav;
    std::unique_ptr<SpeechOutput> out;
    std::uint8_t buf[16384];
    while (std::size_t n = child->readOutput(buf, sizeof buf)) {
        const std::vector<std::uint8_t> pcm = wav.feed(buf, n);
        if (wav.state() == WavStreamReader::State::Invalid)
            break;
        if (wav.state() == WavStreamReader::State::Samples && !out) {
            if (!player)
                break;
            out = player->open(wav.format(), speakerID, stop);
            if (!out)
                break;
        }
        if (!pcm.empty() && !out->write(pcm.data(), pcm.size()))
            break;
    }
    const bool spoke = wav.state() != WavStreamReader::State::Header;
    if (use == LocalUse::Answer) {
        std::lock_guard lock(st.ttsMu);
        if (st.ttsSAPIProcess == child)
            st.ttsSAPIProcess.reset();
    }
    child.reset(); // ends a process that still runs (playback stopped) and reaps it
    if (out)
        out->finish();
    if (use == LocalUse::Answer)
        removePlayback(st, stop);
    return spoke || stop->fired();
}

// A voice the synthesiser does not know falls back to its default voice.
void speakLocally(TTSState& st, const std::string& text, const std::string& voice, LocalUse use)
{
    if (!speakLocallyWith(st, text, voice, use) && !voice.empty())
        speakLocallyWith(st, text, "", use);
}

} // namespace

TextToSpeech::TextToSpeech(std::shared_ptr<const SharedConfig> cfg, std::shared_ptr<SpeechPlayer> player)
    : m_state(std::make_unique<State>())
{
    m_state->cfg = std::move(cfg);
    m_state->player = std::move(player);
}

TextToSpeech::~TextToSpeech()
{
    StopTTS();
}

void TextToSpeech::setConfig(std::shared_ptr<const SharedConfig> cfg)
{
    std::lock_guard lock(m_state->ttsMu);
    m_state->cfg = std::move(cfg);
}

void TextToSpeech::setSettings(std::string voice, std::string serverURL, std::string apiKey,
                               std::string speakerID)
{
    Config c;
    c.TTSVoice = std::move(voice);
    c.ServerURL = std::move(serverURL);
    c.APIKey = std::move(apiKey);
    c.SpeakerID = std::move(speakerID);
    setConfig(std::make_shared<SharedConfig>(std::move(c), std::filesystem::path()));
}

void TextToSpeech::setPlayer(std::shared_ptr<SpeechPlayer> player)
{
    std::lock_guard lock(m_state->ttsMu);
    m_state->player = std::move(player);
}

bool isBackendVoice(std::string_view v)
{
    if (v.empty() || v.starts_with(kLocalVoicePrefix))
        return false;
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dash = v.find('-', start);
        parts.push_back(
            v.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos)
            break;
        start = dash + 1;
    }
    return parts.size() >= 3 && parts[0].size() == 2 && parts[1].size() == 2;
}

std::string stripMarkdownForTTS(std::string_view text)
{
    std::string t(text);
    // 1. Fenced code.
    for (std::size_t open = t.find("```"); open != std::string::npos; open = t.find("```")) {
        const std::size_t close = t.find("```", open + 3);
        if (close == std::string::npos) {
            t.resize(open);
            break;
        }
        t.replace(open, close + 3 - open, " ");
    }
    // 2. Inline code.
    for (std::size_t open = t.find('`'); open != std::string::npos; open = t.find('`')) {
        const std::size_t close = t.find('`', open + 1);
        if (close == std::string::npos) {
            t.erase(open, 1);
            break;
        }
        t.replace(open, close + 1 - open, " ");
    }
    // 3. Emphasis.
    replaceAll(t, "**", "");
    replaceAll(t, "__", "");
    replaceAll(t, "*", "");
    replaceAll(t, "_", " ");
    // 4. Headings.
    replaceAll(t, "### ", "");
    replaceAll(t, "## ", "");
    replaceAll(t, "# ", "");
    // 5. List bullets.
    replaceAll(t, "\n- ", " ");
    replaceAll(t, "\n• ", " ");
    // 6. Links, and white space.
    std::vector<std::string_view> words = splitFields(t);
    std::erase_if(words,
                  [](std::string_view w) { return w.starts_with("http://") || w.starts_with("https://"); });
    return trimSpace(joinFields(words));
}

std::string limitTTSLength(std::string t)
{
    if (t.size() <= kTTSMaxBytes)
        return t;
    for (std::size_t p = kTTSMaxBytes; p > 600; --p) {
        if (t[p] == '.' || t[p] == '!' || t[p] == '?') {
            t.resize(p + 1);
            return t;
        }
    }
    // Not inside a character: a cut that would split one goes before it.
    std::size_t cut = kTTSMaxBytes;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    if ((static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80)
        cut = kTTSMaxBytes; // not UTF-8 here: no character to keep whole
    t.resize(cut);
    return t;
}

std::string localSpeechText(std::string_view text)
{
    std::string s(text);
    std::replace(s.begin(), s.end(), '\'', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    return joinFields(splitFields(s));
}

std::string localVoiceName(std::string_view voice)
{
    if (!voice.starts_with(kLocalVoicePrefix))
        return {};
    std::string name(voice.substr(kLocalVoicePrefix.size()));
    std::erase(name, '\'');
    return name;
}

void TextToSpeech::SpeakText(const std::string& text)
{
    TTSState& st = *m_state;
    {
        std::unique_lock lock(st.ttsMu);
        const std::uint64_t stops = st.stopCount;
        st.turn.wait(lock, [&] { return !st.answerSpeaking || st.stopCount != stops; });
        if (st.stopCount != stops)
            return; // stopped while waiting for its turn
        st.answerSpeaking = true;
        st.ttsStopRequested = false;
    }
    struct Turn
    {
        TTSState& st;
        ~Turn()
        {
            {
                std::lock_guard lock(st.ttsMu);
                st.answerSpeaking = false;
            }
            st.turn.notify_all();
        }
    } turn{st};

    // The settings as they are when this answer's turn has come.
    const TTSSettings now = settings(st);
    const std::string& voice = now.voice;
    const std::string& server = now.server;
    const std::string& key = now.key;
    const std::string t = limitTTSLength(stripMarkdownForTTS(text));
    if (t.empty())
        return;
    if (!server.empty()) {
        const Error err = PlayBackendTTS(server, key, t, voice);
        if (!err)
            return;
    }
    speakLocally(st, localSpeechText(t), localVoiceName(voice), LocalUse::Answer);
}

void TextToSpeech::StopTTS()
{
    TTSState& st = *m_state;
    std::vector<std::shared_ptr<DoneSignal>> playing;
    {
        std::lock_guard lock(st.ttsMu);
        st.ttsStopRequested = true;
        ++st.stopCount;
        if (st.ttsSAPIProcess) {
            st.ttsSAPIProcess->kill();
            st.ttsSAPIProcess.reset();
        }
        playing = st.ttsPlaybacks;
    }
    st.turn.notify_all();
    for (const auto& stop : playing)
        stop->fire();
}

Error TextToSpeech::PlayBackendTTS(const std::string& server, const std::string& key, const std::string& text,
                                   const std::string& voice)
{
    const std::string url = wsURLToHTTPS(server) + "/api/tts";
    std::string body;
    JsonWriter(body).beginObject().key("text").string(text).key("voice").string(voice).endObject();
    Result<QByteArray> answer = quoraxHTTP("POST", url, key, body);
    if (!answer)
        return answer.error();
    const QByteArray& mp3 = *answer;
    playMP3Bytes(Bytes(mp3.begin(), mp3.end()));
    return {};
}

void TextToSpeech::playMP3Bytes(const Bytes& data)
{
    TTSState& st = *m_state;
    auto stop = std::make_shared<DoneSignal>();
    const std::shared_ptr<SpeechPlayer> player = currentPlayer(st);
    if (!player)
        return;
    const std::string speakerID = settings(st).speakerID;
    {
        std::lock_guard lock(st.ttsMu);
        if (st.ttsStopRequested)
            return;
        st.ttsPlaybacks.push_back(stop);
    }
    playMP3(data, *player, speakerID, stop);
    removePlayback(st, stop);
}

Result<BackendVoices> fetchBackendVoiceList(const std::string& server, const std::string& key)
{
    const auto failed = [](const std::string& why) -> Result<BackendVoices> {
        logf("[tts] Stimmenliste des Servers nicht geladen: %s", why.c_str());
        return Error(why);
    };
    Result<QByteArray> body = quoraxHTTP("GET", wsURLToHTTPS(server) + "/api/tts/voices", key);
    if (!body)
        return failed(body.error().text());
    const Json list = parseJson(std::string_view(body->constData(), static_cast<std::size_t>(body->size())));
    if (!list.is_array())
        return failed("die Antwort ist keine JSON-Liste");
    std::vector<std::string> labels, names;
    for (const Json& entry : list) {
        std::string name, display;
        if (!entry.is_null()) {
            if (!entry.is_object())
                return failed("ein Eintrag ist kein JSON-Objekt");
            // Keys in any letter case, as the server may write them; a value of the wrong type spoils
            // the whole list.
            for (const auto& [k, value] : entry.items()) {
                std::string ignored;
                std::string* field = keyMatchesField(k, "name")      ? &name
                                     : keyMatchesField(k, "display") ? &display
                                     : (keyMatchesField(k, "gender") || keyMatchesField(k, "locale"))
                                         ? &ignored
                                         : nullptr;
                if (field && readJsonValue(value, *field) == ReadStatus::WrongType)
                    return failed("der Wert von „" + k + "“ hat den falschen Typ");
            }
        }
        labels.push_back(display.empty() ? name : display);
        names.push_back(name);
    }
    return BackendVoices{std::move(labels), std::move(names)};
}

std::pair<std::vector<std::string>, std::vector<std::string>> FetchBackendVoices(const std::string& server,
                                                                                 const std::string& key)
{
    Result<BackendVoices> voices = fetchBackendVoiceList(server, key);
    if (!voices)
        return {};
    return {std::move(voices->labels), std::move(voices->names)};
}

std::vector<std::string> ListTTSVoices()
{
    return platform::listLocalVoices();
}

void TextToSpeech::PlayTestVoice(const std::string& voice)
{
    const TTSSettings now = settings(*m_state);
    const std::string& server = now.server;
    const std::string& key = now.key;
    if (isBackendVoice(voice) && !server.empty()) {
        if (Error err = PlayBackendTTS(server, key, kServerTestSentence, voice))
            logf("[tts] Stimmtest: %s", err.text().c_str());
        return;
    }
    speakLocally(*m_state, kLocalTestSentence, localVoiceName(voice), LocalUse::Sample);
}

Bytes testTonePCM()
{
    Bytes pcm;
    const auto tone = [&](double hz, int ms) {
        const int n = kTestToneRate * ms / 1000;
        const int fade = kTestToneRate * 5 / 1000; // 5 ms in and out, against clicks
        for (int i = 0; i < n; ++i) {
            double gain = 1.0;
            if (i < fade)
                gain = double(i) / fade;
            else if (n - 1 - i < fade)
                gain = double(n - 1 - i) / fade;
            const auto s = static_cast<std::int16_t>(
                std::lround(0.4 * 32767 * gain * std::sin(2 * std::numbers::pi * hz * i / kTestToneRate)));
            pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
        }
    };
    tone(440, 350);
    pcm.resize(pcm.size() + std::size_t(kTestToneRate) * 80 / 1000 * 2, 0);
    tone(550, 200);
    return pcm;
}

void TextToSpeech::PlayTestTone()
{
    TTSState& st = *m_state;
    const std::shared_ptr<SpeechPlayer> player = currentPlayer(st);
    if (!player)
        return;
    const std::string speakerID = settings(st).speakerID;
    std::unique_ptr<SpeechOutput> out =
        player->open({kTestToneRate, 1}, speakerID, std::make_shared<DoneSignal>());
    if (!out)
        return;
    const Bytes pcm = testTonePCM();
    out->write(pcm.data(), pcm.size());
    out->finish();
}

} // namespace quorax
