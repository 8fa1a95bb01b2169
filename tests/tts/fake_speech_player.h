#pragma once

// A recording stand-in for the speaker: keeps every stream of speech with its format and samples. While
// held, a stream's write() and finish() wait until the hold is released or the stream is stopped, which
// stands for audio that takes its time to be heard.
#include "audio/speech_player.h"
#include "audio/wav.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorax::test {

class FakeSpeechPlayer : public SpeechPlayer
{
public:
    struct Stream
    {
        PcmFormat format;
        std::string speakerID;
        Bytes pcm;
        bool finished = false; // finish() returned
        bool stopped = false;  // its stop signal had fired by then
    };

    std::unique_ptr<SpeechOutput> open(PcmFormat format, const std::string& speakerID,
                                       std::shared_ptr<DoneSignal> stop) override
    {
        std::lock_guard lock(m_mutex);
        m_streams.push_back({format, speakerID, {}, false, false});
        m_cv.notify_all();
        return std::make_unique<Output>(*this, m_streams.size() - 1, std::move(stop));
    }

    std::vector<Stream> streams() const
    {
        std::lock_guard lock(m_mutex);
        return m_streams;
    }

    // Waits until at least n streams were opened.
    bool waitForStreams(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_streams.size() >= n; });
    }

    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_cv.notify_all();
    }

private:
    class Output : public SpeechOutput
    {
    public:
        Output(FakeSpeechPlayer& player, std::size_t index, std::shared_ptr<DoneSignal> stop)
            : m_player(player), m_index(index), m_stop(std::move(stop))
        {}
        bool write(const std::uint8_t* pcm, std::size_t size) override
        {
            if (m_stop->fired())
                return false;
            {
                std::lock_guard lock(m_player.m_mutex);
                Bytes& s = m_player.m_streams[m_index].pcm;
                s.insert(s.end(), pcm, pcm + size);
            }
            waitWhileHeld();
            return !m_stop->fired();
        }
        void finish() override
        {
            waitWhileHeld();
            std::lock_guard lock(m_player.m_mutex);
            m_player.m_streams[m_index].finished = true;
            m_player.m_streams[m_index].stopped = m_stop->fired();
        }

    private:
        void waitWhileHeld()
        {
            std::unique_lock lock(m_player.m_mutex);
            while (m_player.m_held && !m_stop->fired())
                m_player.m_cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        FakeSpeechPlayer& m_player;
        std::size_t m_index;
        std::shared_ptr<DoneSignal> m_stop;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Stream> m_streams;
    bool m_held = false;
};

} // namespace quorax::test
