// The engine status text is written byte for byte from the transport and the
// device values; names are escaped, numbers follow the JSON number rules.

#include "AudioEngineInternals.h"

#include <gtest/gtest.h>

#include <string>

// Tempo, position, play state and thread count come from the engine and are the same in each row;
// driver, device, rate, size and latency are passed in.
TEST(StatusJson, BuildsTheTextFromTransportAndDeviceValues)
{
    // Declared before the engine so that JUCE is still initialised while the engine is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    AudioEngine engine;
    engine.setBpm(128.5);
    engine.setTimelinePositionSamples(10000000);
    engine.playTransport();
    engine.setRenderThreads(3);

    // Numbers keep six significant digits without trailing zeros: 512 / 48 gives 10.6667,
    // 11.609977 gives 11.61 and a rate of 1000000 gives 1e+06. A null driver or device name
    // becomes an empty string.
    const struct
    {
        const char* driver;
        const char* device;
        double rate;
        int size;
        double latency;
        const char* expected;
    } rows[] = {
        {"JACK", "system", 48000.0, 256, 512.0 / 48.0,
         "{\"playing\":true,\"bpm\":128.5,\"positionSamples\":10000000,\"driver\":\"JACK\",\"outputDevice\":"
         "\"system\",\"sampleRate\":48000,\"bufferSize\":256,\"latencyMs\":10.6667,\"pluginLatencySamples\":"
         "0,\"streamUnderruns\":0,\"midiInputSysexDropped\":0,\"renderThreads\":3}"},
        {"A\"B", "back\\slash\ttab\nline\rret", 44100.0, 512, 11.609977,
         "{\"playing\":true,\"bpm\":128.5,\"positionSamples\":10000000,\"driver\":\"A\\\"B\","
         "\"outputDevice\":"
         "\"back\\\\slash\\ttab\\nline\\rret\",\"sampleRate\":44100,\"bufferSize\":512,\"latencyMs\":11.61,"
         "\"pluginLatencySamples\":0,\"streamUnderruns\":0,\"midiInputSysexDropped\":0,\"renderThreads\":3}"},
        {nullptr, nullptr, 1000000.0, 16, 0.0,
         "{\"playing\":true,\"bpm\":128.5,\"positionSamples\":10000000,\"driver\":\"\",\"outputDevice\":\"\","
         "\"sampleRate\":1e+06,\"bufferSize\":16,\"latencyMs\":0,\"pluginLatencySamples\":0,"
         "\"streamUnderruns\":0,\"midiInputSysexDropped\":0,\"renderThreads\":3}"},
    };
    for (const auto& row : rows)
        EXPECT_STREQ(engine.buildStatusJson(row.driver, row.device, row.rate, row.size, row.latency),
                     row.expected);

    // The stored text is the one returned: the next build rewrites it.
    const char* text = engine.buildStatusJson("X", "Y", 8000.0, 16, 2.0);
    // Compares addresses, not characters. Whoever needs the text beyond the next build has to copy
    // it.
    EXPECT_EQ(text, AudioEngineInternals::statusJson(engine).c_str());
}
