// The timeline's MIDI clips on the audio thread, and MIDI files into clips.
//
// midiClipBlock: one 256-sample block of the whole BlockRenderer (no
// instrument: the clip's events are found, ordered and merged) while a clip
// of the given number of events plays, one event every 64 samples, under a
// transport loop over the first 24 blocks (so both sizes play the same
// stretch and wrap alike). The cost should not grow with the clip.
//
// midiClipNotes*: a host building a clip one note per call, as
// AddMidiClipNote gives it: through the C interface while the Virtual
// device renders (publications coalesced), and the content rebuilt on every
// call as each call once did (each copies the whole list: O(N^2) in all).
//
// automationBlock: what the plug-in host asks of the automation store in a
// 256-sample block with the store full (32768 points, 16 parameters): a
// block that continues (jump 0), one that seeks (jump 1: the chase), and
// one that takes in a new point first (insert 1: the merge).
//
// midiFile*: every openmsx song (/usr/share/games/openttd/baseset/openmsx):
// reading its bytes, parsing them, and what LoadMidiFileClip does (parsing
// and building the clip's content at 44.1 kHz).

#include "BenchSupport.h"
#include "EngineLibrary.h"

#include "loaders/MidiFile.h"
#include "plugins/host/rack/ParameterTimeline.h"
#include "render/BlockRenderer.h"
#include "render/Transport.h"
#include "render/clips/MidiClipStore.h"
#include "render/clips/MidiFileClip.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
constexpr int blockSize = 256;

void midiClipBlock(benchmark::State& state)
{
    const int64_t events = state.range(0);
    std::vector<MidiClipEvent> list;
    list.reserve(static_cast<size_t>(events));
    for (int64_t i = 0; i + 1 < events; i += 2)
        appendNote(list, static_cast<int>(i % 16), 40 + static_cast<int>(i % 40), 0.8f, i * 64, 64);
    if (events % 2 == 1)
        list.push_back(messageEvent(0xB0, 1, 64, (events - 1) * 64));
    MidiClipStore clips;
    auto record = MidiClipStore::makeClipRecord(1, 1, 0, 0, contentOf(std::move(list)));
    clips.insertClip(record);
    Transport transport;
    BlockRenderer renderer;
    renderer.setTransport(&transport);
    renderer.setMidiClips(&clips);
    renderer.prepare(48000.0, blockSize);
    transport.setLoop(0, 24 * blockSize, true);
    transport.play();
    bench::Outputs out(2, blockSize);
    for (auto _ : state)
    {
        renderer.renderBlock(out.get(), 2, blockSize);
        benchmark::ClobberMemory();
    }
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(midiClipBlock)->ArgName("events")->Arg(100)->Arg(1000000);

void automationBlock(benchmark::State& state)
{
    const bool jump = state.range(0) != 0;
    const bool insert = state.range(1) != 0;
    ParameterTimeline timeline;
    ParameterChange change;
    for (size_t i = 0; i + (insert ? 1000 : 0) < ParameterTimeline::capacity; ++i)
    {
        change.sampleTime = static_cast<int64_t>(i) * 16;
        change.slotId = 1;
        change.parameterIndex = static_cast<int32_t>(i % 16);
        change.value = 0.5f;
        timeline.reserveRoom(change);
        timeline.insert(change);
    }
    std::vector<ParameterChange> out(4096);
    const int64_t end = static_cast<int64_t>(ParameterTimeline::capacity) * 16;
    int64_t at = 0;
    size_t inserted = 0;
    for (auto _ : state)
    {
        if (insert)
        {
            state.PauseTiming();
            if (inserted < 1000 && timeline.reserveRoom(change))
            {
                change.sampleTime = (at * 7919) % end;
                timeline.insert(change);
                ++inserted;
            }
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(
            timeline.collectBlock(jump ? (at * 7919) % end : at, blockSize, out.data(), out.size()));
        at = jump ? at + 1 : (at + blockSize) % end;
    }
}
BENCHMARK(automationBlock)->ArgNames({"jump", "insert"})->Args({0, 0})->Args({1, 0});
BENCHMARK(automationBlock)->ArgNames({"jump", "insert"})->Args({0, 1})->Iterations(1000);

EngineLibrary* startedEngine()
{
    static EngineLibrary* started = []() -> EngineLibrary*
    {
        static EngineLibrary library{EngineLibrary::Unopened{}};
        std::string error;
        if (!library.open(ORVANEL_LIBRARY_PATH, error, EngineLibrary::Exports::available) ||
            !library.SetDriverType("Virtual") || !library.InitAudioEngine() || !library.StartAudio())
            return nullptr;
        return &library;
    }();
    return started;
}

void midiClipNotesOneByOne(benchmark::State& state)
{
    EngineLibrary* engine = startedEngine();
    const auto addClip = engine ? engine->AddMidiClip : nullptr;
    const auto addNote = engine ? engine->AddMidiClipNote : nullptr;
    if (addClip == nullptr || addNote == nullptr)
    {
        state.SkipWithError("the engine did not start on the Virtual device");
        return;
    }
    const int64_t notes = state.range(0);
    for (auto _ : state)
    {
        addClip(1, 1, 0, 0); // emptied
        for (int64_t i = 0; i < notes; ++i)
            addNote(1, static_cast<int>(i % 16), 40 + static_cast<int>(i % 40), 0.8f, i * 64, 64);
    }
    state.counters["ns/note"] =
        benchmark::Counter(static_cast<double>(notes) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(midiClipNotesOneByOne)->ArgName("notes")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void midiClipNotesRebuiltEachCall(benchmark::State& state)
{
    const int64_t notes = state.range(0);
    for (auto _ : state)
    {
        MidiClipContentPtr content = std::make_shared<const MidiClipContent>();
        std::vector<MidiClipEvent> events;
        for (int64_t i = 0; i < notes; ++i)
        {
            events.clear();
            appendNote(events, static_cast<int>(i % 16), 40 + static_cast<int>(i % 40), 0.8f, i * 64, 64);
            content = withEvents(content.get(), events.data(), events.size());
        }
        benchmark::DoNotOptimize(content.get());
    }
    state.counters["ns/note"] =
        benchmark::Counter(static_cast<double>(notes) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(midiClipNotesRebuiltEachCall)
    ->ArgName("notes")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

std::vector<std::string> songs()
{
    const std::string folder = "/usr/share/games/openttd/baseset/openmsx";
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (const dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mid") == 0)
                found.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
}

void midiFileRead(benchmark::State& state)
{
    const std::vector<std::string> files = songs();
    if (files.empty())
        state.SkipWithError("openttd-openmsx is not installed");
    size_t bytes = 0;
    for (auto _ : state)
        for (const std::string& file : files)
        {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> data((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
            bytes += data.size();
            benchmark::DoNotOptimize(data.data());
        }
    state.counters["songs"] = static_cast<double>(files.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(midiFileRead)->Unit(benchmark::kMillisecond);

void midiFileParse(benchmark::State& state)
{
    const std::vector<std::string> files = songs();
    for (auto _ : state)
        for (const std::string& file : files)
        {
            smf::MidiFileData data;
            std::string error;
            benchmark::DoNotOptimize(smf::readMidiFile(file, data, error));
        }
    state.counters["songs"] = static_cast<double>(files.size());
}
BENCHMARK(midiFileParse)->Unit(benchmark::kMillisecond);

void midiFileClip(benchmark::State& state)
{
    const std::vector<std::string> files = songs();
    size_t events = 0;
    for (auto _ : state)
        for (const std::string& file : files)
        {
            smf::MidiFileData data;
            std::string error;
            smf::readMidiFile(file, data, error);
            const MidiClipContentPtr content = midiFileClipContent(data, 44100.0);
            events += content->events.size();
        }
    state.counters["songs"] = static_cast<double>(files.size());
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(midiFileClip)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
