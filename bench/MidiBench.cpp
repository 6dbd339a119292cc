// The cost of a dense controller stream: one track, 64 voices held on the 16
// MIDI channels, rendered by the whole BlockRenderer at 48000 Hz in
// 256-sample blocks, with and without a pitch-bend sweep on all 16 channels
// (one message every 8 samples, the channels in turn: 32 messages a block).
// Both rigs render alternately, block by block, in one run; the figure is
// the stream's overhead over the same notes alone.

#include "BenchSupport.h"

#include "render/BlockRenderer.h"
#include "render/NoteScheduler.h"
#include "render/Transport.h"
#include "render/sampler/NativeSampler.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
constexpr int32_t sampleRate = 48000;
constexpr int blockSize = 256;
// The sample (512 KiB) stays in the caches, so that the bends, which move
// every channel's read position apart, do not turn the same notes into
// sixteen streams from memory; each round of 160 blocks starts the notes
// again before any reaches the sample's end.
constexpr int blocksPerRound = 160;
constexpr int messageSpacing = 8;
constexpr size_t sampleFrames = size_t{1} << 16;

struct Rig
{
    NativeSampler sampler;
    NoteScheduler scheduler;
    Transport transport;
    BlockRenderer renderer;
    bench::Outputs out{2, blockSize};

    Rig(const SampleBufferPtr& sample, bool stream)
    {
        sampler.installSample(0, sample, 60);
        // Four notes on each channel, a few semitones apart.
        for (int channel = 0; channel < 16; ++channel)
            for (int n = 0; n < 4; ++n)
                scheduler.addNote(0, channel, 54 + (channel + 3 * n) % 12, 0.5f, 0,
                                  int64_t{blockSize} * blocksPerRound * 2);
        // Without the stream each channel still gets the sweep's first bend
        // (its own), so that in both rigs the channels read the sample at
        // positions of their own and meet the caches alike.
        const int64_t end = stream ? int64_t{blockSize} * blocksPerRound : 16;
        for (int64_t at = 0, i = 0; at < end; at += stream ? messageSpacing : 1, ++i)
        {
            const int channel = static_cast<int>(i % 16);
            // A sweep of ±1 semitone, each channel at its own phase.
            const double phase = static_cast<double>(at) / 24000.0 + channel * 0.4;
            const int value = static_cast<int>(std::lround(4096.0 * std::sin(phase))) + 8192;
            scheduler.addEvent(
                channelMessageEvent(stream ? at : 0, 0, 0xE0 | channel, value & 0x7F, (value >> 7) & 0x7F));
        }
        renderer.setSampler(&sampler);
        renderer.setScheduler(&scheduler);
        renderer.setTransport(&transport);
        renderer.prepare(sampleRate, blockSize);
        transport.play();
    }
    void renderOne()
    {
        out.clear();
        renderer.renderBlock(out.get(), 2, blockSize);
    }
};

void controllerStream(benchmark::State& state)
{
    const SampleBufferPtr sample =
        bench::makeBuffer(bench::makeWave(sampleFrames, 1), bench::makeWave(sampleFrames, 2), sampleRate);
    double notesSeconds = 0.0;
    double streamSeconds = 0.0;
    int64_t blocks = 0;
    std::unique_ptr<Rig> notes;
    std::unique_ptr<Rig> stream;
    int blockInRound = blocksPerRound;
    const char* onlyName = std::getenv("MIDI_BENCH_ONLY");
    const bool onlyNotes = onlyName != nullptr && std::string(onlyName) == "notes";
    const bool onlyStream = onlyName != nullptr && std::string(onlyName) == "stream";
    for (auto _ : state)
    {
        if (blockInRound == blocksPerRound)
        {
            state.PauseTiming();
            notes = std::make_unique<Rig>(sample, false);
            stream = std::make_unique<Rig>(sample, true);
            blockInRound = 0;
            state.ResumeTiming();
        }
        // Alternate which rig goes first, so neither always finds the
        // other's data in the caches.
        Rig* first = (blockInRound & 1) != 0 ? notes.get() : stream.get();
        Rig* second = first == notes.get() ? stream.get() : notes.get();
        // For profiling one of them: MIDI_BENCH_ONLY=notes or stream.
        Rig* only = onlyNotes ? notes.get() : onlyStream ? stream.get() : nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        if (only != second)
            first->renderOne();
        const auto t1 = std::chrono::steady_clock::now();
        if (only != first)
            second->renderOne();
        const auto t2 = std::chrono::steady_clock::now();
        const double a = std::chrono::duration<double>(t1 - t0).count();
        const double b = std::chrono::duration<double>(t2 - t1).count();
        (first == notes.get() ? notesSeconds : streamSeconds) += a;
        (first == notes.get() ? streamSeconds : notesSeconds) += b;
        benchmark::DoNotOptimize(first->out.data[0][blockSize - 1]);
        benchmark::DoNotOptimize(second->out.data[0][blockSize - 1]);
        ++blockInRound;
        ++blocks;
    }
    if (blocks > 0)
    {
        state.counters["notes_us_per_block"] = notesSeconds / static_cast<double>(blocks) * 1e6;
        state.counters["stream_us_per_block"] = streamSeconds / static_cast<double>(blocks) * 1e6;
        state.counters["overhead_pct"] = (streamSeconds / notesSeconds - 1.0) * 100.0;
    }
}
BENCHMARK(controllerStream)->Iterations(blocksPerRound * 100)->Repetitions(3)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
