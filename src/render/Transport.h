#pragma once
// The engine's clock: playing flag, tempo and timeline position in samples,
// plus the sample rate used to turn beats into samples.
//
// Threads: lock-free. The host thread sets values; the audio thread reads the
// flag and the position once per block and calls advance at its end.

#include <atomic>
#include <cstdint>

class Transport
{
public:
    void play() noexcept;
    void stop() noexcept;
    bool isPlaying() const noexcept;

    int64_t getPositionSamples() const noexcept;
    double getBpm() const noexcept;
    double getSampleRate() const noexcept;

    void setPositionSamples(int64_t positionSamples) noexcept; // at least 0
    void setBpm(double bpm) noexcept;                          // at least 1.0; NaN gives 1.0
    void setSampleRate(double sampleRate) noexcept;            // at least 8000.0; NaN gives 8000.0

    // Any thread. While enabled and playing, the position wraps from end to
    // start (timeline samples) at that sample; false (nothing changes) unless
    // 0 <= start < end.
    bool setLoop(int64_t start, int64_t end, bool enabled) noexcept;
    // Back to no loop at all, as at load.
    void clearLoop() noexcept;
    // The loop: true while it is enabled.
    bool getLoop(int64_t& start, int64_t& end) const noexcept;

    // Audio thread: moves the position on by numSamples while playing.
    void advance(int numSamples) noexcept;

    // Host thread: llround(60 / bpm * sampleRate * beats), saturated to the
    // 64-bit range; 0 when the product is not a number.
    int64_t beatsToSamples(double beats) const noexcept;

private:
    std::atomic<bool> playing{false};
    std::atomic<double> bpm{120.0};
    std::atomic<double> sampleRate{44100.0};
    std::atomic<int64_t> positionSamples{0};
    // Start and end packed in one atomic pair would need a lock; a sequence
    // number around the two keeps a reader from mixing two settings.
    std::atomic<uint64_t> loopSequence{0};
    std::atomic<int64_t> loopStart{0};
    std::atomic<int64_t> loopEnd{0};
    std::atomic<bool> loopEnabled{false};
};
