// Cost of the audio-thread paths of the render core. Not part of the test
// run: build render_benchmarks and run it by hand.
#include "RenderTestSupport.h"
#include "render/BlockRenderer.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/NoteScheduler.h"
#include "render/Transport.h"

#include <benchmark/benchmark.h>

#include <memory>

// One block of 512 samples while range(0) notes wait far beyond it: the cost
// should not depend on how many notes are stored ahead.
static void collectBlockWithNotesAhead(benchmark::State& state)
{
    NoteScheduler scheduler;
    for (int64_t i = 0; i < state.range(0); ++i)
        scheduler.addNote(0, 0, 60, 1.0f, 1000000000 + i * 7, 100);
    std::vector<ScheduledNote> out;
    out.reserve(4096);
    int64_t position = 0;
    for (auto _ : state)
    {
        scheduler.collectBlock(position, 512, out);
        benchmark::DoNotOptimize(out.data());
        position = (position + 512) % 100000000;
    }
}
BENCHMARK(collectBlockWithNotesAhead)->Arg(0)->Arg(1000)->Arg(100000);

// A whole stereo block of 512 samples at 48000 Hz with the test tone, the
// mixer with range(0) channels, a playing transport and range(1) scheduled
// notes per block (no sampler or plug-ins: the cost of the frame itself).
static void renderBlock(benchmark::State& state)
{
    auto queue = std::make_unique<MidiEventQueue>();
    Transport transport;
    NoteScheduler scheduler;
    Mixer mixer;
    BlockRenderer renderer;
    renderer.setMidiQueue(queue.get());
    renderer.setTransport(&transport);
    renderer.setScheduler(&scheduler);
    renderer.setMixer(&mixer);
    renderer.prepare(48000.0, 512);
    renderer.setTestTone(true, 440.0f, 0.1f);
    for (int64_t c = 0; c < state.range(0); ++c)
        mixer.setChannel(static_cast<int32_t>(c), 0.8f, -0.25f, false, false);
    const int64_t notesPerBlock = state.range(1);
    const int64_t blocks = 20000;
    for (int64_t b = 0; b < blocks; ++b)
        for (int64_t n = 0; n < notesPerBlock; ++n)
            scheduler.addNote(0, 0, 60, 1.0f, b * 512 + (n * 509) % 512, 256);
    transport.play();
    ChannelBuffers buffers(2, 512);
    for (auto _ : state)
    {
        renderer.renderBlock(buffers.outputs(), 2, 512);
        if (transport.getPositionSamples() >= blocks * 512)
            transport.setPositionSamples(0);
    }
}
BENCHMARK(renderBlock)->Args({0, 0})->Args({16, 0})->Args({16, 8})->Args({128, 8});

static void queuePushPop(benchmark::State& state)
{
    auto queue = std::make_unique<MidiEventQueue>();
    NoteEvent event{};
    for (auto _ : state)
    {
        queue->pushNoteOn(1, 0, 60, 1.0f);
        queue->pop(event);
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(queuePushPop);

BENCHMARK_MAIN();
