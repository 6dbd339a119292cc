// What a plug-in sandbox costs: one block of a real effect (ZamDelay VST3)
// in process, and the same plug-in in its sandbox (orvanel-plugin-host),
// one and eight of them in a chain, at the engine's usual block sizes. The
// difference per block and plug-in is the sandbox's price: the copy through
// the shared block area and the two wake-ups, with the sandbox's thread
// scheduled in between. Per-block p99 and p99.9 (over every timed block)
// beside the mean, since a wake-up's cost is in its tail.

#include "plugins/sandbox/SandboxedPluginInstance.h"

#include <benchmark/benchmark.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const char* const zamDelay = "/usr/lib/vst3/ZamDelay.vst3";
constexpr double rate = 48000.0;

juce::ScopedJuceInitialiser_GUI& juceUp()
{
    static juce::ScopedJuceInitialiser_GUI initialiser;
    return initialiser;
}

std::unique_ptr<juce::AudioPluginInstance> inProcess(int blockSize)
{
    static juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile(descriptions, zamDelay);
    if (descriptions.isEmpty())
        return nullptr;
    juce::String error;
    auto instance = format.createInstanceFromDescription(*descriptions[0], rate, blockSize, error);
    if (instance != nullptr)
    {
        instance->setPlayConfigDetails(2, 2, rate, blockSize);
        instance->prepareToPlay(rate, blockSize);
    }
    return instance;
}

std::unique_ptr<juce::AudioPluginInstance> sandboxed(int blockSize)
{
    SandboxedPluginInstance::Request request;
    request.format = "vst3";
    request.identifier = zamDelay;
    request.sampleRate = rate;
    request.blockSize = blockSize;
    juce::PluginDescription description;
    std::string error;
    auto instance = SandboxedPluginInstance::create(request, description, error);
    if (instance != nullptr)
    {
        instance->setPlayConfigDetails(2, 2, rate, blockSize);
        instance->prepareToPlay(rate, blockSize);
    }
    return instance;
}

void chain(benchmark::State& state, bool inSandbox)
{
    juceUp();
    const int blockSize = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    if (access(zamDelay, F_OK) != 0)
    {
        state.SkipWithError("zam-plugins is not installed");
        return;
    }
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;
    for (int i = 0; i < count; ++i)
    {
        plugins.push_back(inSandbox ? sandboxed(blockSize) : inProcess(blockSize));
        if (plugins.back() == nullptr)
        {
            state.SkipWithError("ZamDelay could not be created");
            return;
        }
    }
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    std::vector<double> blockNs;
    blockNs.reserve(1 << 20);
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.1f, blockSize);
        const auto begun = std::chrono::steady_clock::now();
        for (auto& plugin : plugins)
            plugin->processBlock(buffer, midi);
        blockNs.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begun).count());
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    std::sort(blockNs.begin(), blockNs.end());
    const auto at = [&](double q)
    { return blockNs[std::min(blockNs.size() - 1, static_cast<size_t>(q * blockNs.size()))]; };
    state.counters["plugins"] = count;
    state.counters["p99_us"] = at(0.99) / 1000.0;
    state.counters["p999_us"] = at(0.999) / 1000.0;
    double total = 0.0;
    for (double ns : blockNs)
        total += ns;
    state.counters["perPluginMean_us"] =
        blockNs.empty() ? 0.0 : total / static_cast<double>(blockNs.size()) / count / 1000.0;
    uint64_t late = 0;
    for (auto& plugin : plugins)
        if (auto* box = dynamic_cast<SandboxedPluginInstance*>(plugin.get()))
            late += box->lateBlocks();
    state.counters["lateBlocks"] = static_cast<double>(late);
}

void inProcessChain(benchmark::State& state)
{
    chain(state, false);
}

void sandboxedChain(benchmark::State& state)
{
    chain(state, true);
}
} // namespace

BENCHMARK(inProcessChain)
    ->ArgsProduct({{64, 256, 1024}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(sandboxedChain)
    ->ArgsProduct({{64, 256, 1024}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
