// Events instead of polling: each event is provoked through the C interface
// and must reach the host's callback, on the engine's notification thread,
// within 100 ms, and the poll as well. A callback that blocks holds up only
// the events, never audio; a callback removed is never called again.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

EngineLibrary& lib()
{
    return engineLibrary();
}

struct Received
{
    // Taken inside the callback, so differences to it measure delivery, not the moment a test
    // noticed the event.
    Clock::time_point when;
    std::string json;
    std::string thread;
};

// What the callback saw; the callback may be told to block.
class Recorder
{
public:
    // Static so that it fits a plain C function pointer; the recorder comes back through userData,
    // which SetUp registers as &recorder. The event is stored first, then inside is raised, then
    // the optional sleep runs, and the tests lean on that order.
    static void callback(const char* eventJson, void* userData)
    {
        auto& self = *static_cast<Recorder*>(userData);
        char name[32] = {};
#if defined(_WIN32)
        using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        // Looked up at run time, so a kernel32 without this function gives null and the name stays
        // empty instead of the program failing to load.
        static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        PWSTR description = nullptr;
        if (describe != nullptr && SUCCEEDED(describe(GetCurrentThread(), &description)) &&
            description != nullptr)
        {
            // The bound i + 1 < sizeof(name) keeps the last byte zero: at most 31 characters are
            // copied and a longer description is cut.
            for (size_t i = 0; i + 1 < sizeof(name) && description[i] != 0; ++i)
                name[i] = static_cast<char>(description[i]);
            LocalFree(description);
        }
#else
        pthread_getname_np(pthread_self(), name, sizeof(name));
#endif
        {
            // The guard ends before the sleep below. Held through it, waitForType and count would
            // block for as long as the callback does.
            const std::lock_guard<std::mutex> guard(self.lock);
            self.events.push_back({Clock::now(), eventJson, name});
        }
        self.inside.store(true);
        // The exchange takes the request once: with 1000 stored, the first event sleeps a second
        // and the next one reads 0 and returns at once.
        const int blockMs = self.blockMs.exchange(0);
        if (blockMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
        self.inside.store(false);
        // Counted last, so an event can already be found in events while its call is not yet in
        // returned.
        self.returned.fetch_add(1);
    }

    // The first event of that type after index from, waiting up to timeout.
    bool waitForType(const std::string& type, Received& found, size_t from = 0, double timeout = 5.0)
    {
        const std::string key = "\"type\":\"" + type + "\"";
        return waitFor(
            [&]
            {
                const std::lock_guard<std::mutex> guard(lock);
                for (size_t i = from; i < events.size(); ++i)
                    if (events[i].json.find(key) != std::string::npos)
                    {
                        // Copied under the lock, because a later push_back may move the vector's
                        // elements.
                        found = events[i];
                        return true;
                    }
                return false;
            },
            timeout);
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }

    // Guards events only; the atomics below are read and set without it, also while a callback
    // sleeps.
    std::mutex lock;
    std::vector<Received> events;
    std::atomic<int> blockMs{0};
    std::atomic<bool> inside{false};
    std::atomic<int> returned{0};
};

// Everything polled until the type shows (the poll empties the queue).
std::string pollUntil(const std::string& type, double timeout = 2.0)
{
    // Gathered over all rounds, since an event taken by an earlier poll will not come again. On a
    // timeout the text so far is returned, so callers search it themselves.
    std::string all;
    waitFor(
        [&]
        {
            all += lib().PollEngineEventsJson();
            return all.find("\"type\":\"" + type + "\"") != std::string::npos;
        },
        timeout);
    return all;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    // Negative when to lies before from, which the upper-bound checks accept: an event may arrive
    // before the test sees the state it reports.
    return std::chrono::duration<double, std::milli>(to - from).count();
}

class Events : public testing::Test
{
protected:
    void SetUp() override
    {
        closeWithInitialRequests(lib());
        lib().PollEngineEventsJson(); // what earlier cases left
        // Registered last, after the reset and the emptying poll, so that the recorder starts with
        // as little as possible from earlier cases.
        lib().SetEngineEventCallback(&Recorder::callback, &recorder);
    }
    void TearDown() override
    {
        // Must come before the fixture's members are destroyed, as the engine holds a raw pointer
        // to recorder. It also comes before the shutdown, so the reset is not recorded.
        lib().SetEngineEventCallback(nullptr, nullptr);
        closeWithInitialRequests(lib());
    }

    // Renders a short timeline and returns when its status says it ended.
    Clock::time_point renderAndWait(const std::string& path, int64_t length = 4800)
    {
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, length, 48000.0, 16), 1) << lib().lastError();
        // jsonField keeps the quotes of a string value, hence the quoted text here. Any other
        // state ends the wait, a failed one included.
        waitFor([] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; },
                30.0);
        return Clock::now();
    }

    Recorder recorder;
    fixtures::TempDir folder;
};
} // namespace

TEST_F(Events, RenderEndsReachTheCallbackAndThePoll)
{
    struct Case
    {
        std::string path;
        const char* state;
    };
    // The second path lies in a folder that is not created. The start is still expected to return
    // 1; the failure shows only in the state.
    const std::vector<Case> cases = {{folder.file("done.wav"), "done"},
                                     {folder.file("no-such-folder/failed.wav"), "failed"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.state);
        // Events of earlier rounds stay in the recorder, so the search starts behind them;
        // otherwise the second round would find the first one's "done".
        const size_t before = recorder.count();
        const Clock::time_point ended = renderAndWait(c.path);
        Received event;
        ASSERT_TRUE(recorder.waitForType("renderFinished", event, before));
        EXPECT_LT(millisecondsBetween(ended, event.when), 100.0);
        EXPECT_EQ(jsonField(event.json, "state"), std::string("\"") + c.state + "\"") << event.json;
        EXPECT_EQ(jsonField(event.json, "path"), "\"" + c.path + "\"") << event.json;
        EXPECT_EQ(event.thread, "orvanel-events");
        const std::string polled = pollUntil("renderFinished");
        EXPECT_NE(polled.find(event.json), std::string::npos) << polled;
        EXPECT_NE(polled.find("\"dropped\":0}"), std::string::npos) << polled;
    }

    // A cancelled one.
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 0, 100);
    const size_t before = recorder.count();
    // 48000 * 600 is 28,800,000 samples, ten minutes at 48000 Hz, so that the render is still
    // under way when the cancel follows.
    ASSERT_EQ(lib().StartOfflineRender(folder.file("cancelled.wav").c_str(), 0, 48000 * 600, 48000.0, 16), 1);
    lib().CancelOfflineRender();
    Received event;
    ASSERT_TRUE(recorder.waitForType("renderFinished", event, before));
    EXPECT_EQ(jsonField(event.json, "state"), "\"cancelled\"") << event.json;
}

TEST_F(Events, ScanEndsAreEvents)
{
    const Clock::time_point before = Clock::now();
    lib().ScanVST3Path(folder.path().c_str());
    const Clock::time_point returned = Clock::now();
    Received event;
    ASSERT_TRUE(recorder.waitForType("scanFinished", event));
    EXPECT_EQ(event.json, "{\"type\":\"scanFinished\",\"format\":\"VST3\"}");
    EXPECT_GT(event.when, before);
    // Measured from the return of the scan call; an event delivered while the call was still
    // running gives a negative value and passes.
    EXPECT_LT(millisecondsBetween(returned, event.when), 100.0);
    EXPECT_EQ(event.thread, "orvanel-events");
    EXPECT_NE(pollUntil("scanFinished").find(event.json), std::string::npos);
}

// The Virtual device keeps playing while the callback sleeps for a second;
// the events behind it arrive afterwards.
TEST_F(Events, BlockingCallbackDelaysOnlyEvents)
{
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    lib().PlayTransport();
    recorder.blockMs.store(1000);
    lib().ScanVST3Path(folder.path().c_str());
    // The position is read only once the callback is known to be inside, so the measured stretch
    // lies within its sleep.
    ASSERT_TRUE(waitFor([&] { return recorder.inside.load(); }, 2.0));
    const int64_t start = lib().GetTimelinePositionSamples();
    const double rate = lib().GetCurrentSampleRate();
    lib().ScanVST3Path(folder.path().c_str()); // waits behind the sleeping callback
    // Shorter than the 1 s sleep, so the callback should still be inside at the next check. At
    // 48000 Hz the 0.7 s demanded below would be 33,600 samples.
    sleepSeconds(0.8);
    EXPECT_TRUE(recorder.inside.load());
    const double played = static_cast<double>(lib().GetTimelinePositionSamples() - start) / rate;
    EXPECT_GT(played, 0.7) << "audio stood while the callback slept";
    Received second;
    // Index 1 skips the first recorded event, so a lone scanFinished at index 0 cannot pass for
    // the second.
    ASSERT_TRUE(recorder.waitForType("scanFinished", second, 1, 3.0));
    // Only one return is certain here: the second event is visible as soon as it is stored, while
    // its own call may still be running.
    EXPECT_EQ(recorder.returned.load() >= 1, true);
}

TEST_F(Events, RemovedCallbackIsNeverCalledAgain)
{
    // Removal waits for the delivery in flight.
    recorder.blockMs.store(300);
    lib().ScanVST3Path(folder.path().c_str());
    ASSERT_TRUE(waitFor([&] { return recorder.inside.load(); }, 2.0));
    lib().SetEngineEventCallback(nullptr, nullptr);
    // Checked without waiting: had the removal returned during the 300 ms sleep, inside would
    // still be true and returned 0.
    EXPECT_FALSE(recorder.inside.load());
    EXPECT_EQ(recorder.returned.load(), 1);

    const size_t seen = recorder.count();
    lib().ScanVST3Path(folder.path().c_str());
    // Shows that the second scan did produce its event, so an unchanged count means it was
    // withheld from the callback, not that nothing happened.
    EXPECT_NE(pollUntil("scanFinished").find("scanFinished"), std::string::npos);
    sleepSeconds(0.05);
    EXPECT_EQ(recorder.count(), seen);
}

// A streamed sample whose file is cut short under a playing voice: its
// reader comes back short, which counts as an underrun.
TEST_F(Events, StreamUnderrunIsAnEvent)
{
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    const std::string path = folder.file("long.wav");
    fixtures::writeFileBytes(path, makeConstantWav(8000, 48000 * 20, 48000));
    // Set before the load, and far below the file's 960,000 frames, so most of the sample is left
    // to be read while the voice plays.
    lib().SetSamplePreloadFrames(4096);
    ASSERT_EQ(lib().LoadSampleToInstrument(1, path.c_str(), 60), 1) << lib().lastError();
    // Cut only after the load has succeeded on the full file. 44 + 2 * 8192 is 16,428 bytes: a
    // 44-byte header and 8192 frames of two bytes, twice the preload, so the reader runs out soon
    // after the note starts.
    ASSERT_EQ(truncate(path.c_str(), 44 + 2 * 8192), 0);
    const Clock::time_point noteSent = Clock::now();
    ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
    Received event;
    ASSERT_TRUE(recorder.waitForType("streamUnderrun", event, 0, 5.0)) << lib().GetEngineStatusJson();
    EXPECT_NE(jsonField(event.json, "count"), "0");
    EXPECT_EQ(event.thread, "orvanel-events");
    std::printf("[streamUnderrun] delivered %.1f ms after the note\n",
                millisecondsBetween(noteSent, event.when));
    EXPECT_NE(pollUntil("streamUnderrun").find("streamUnderrun"), std::string::npos);
    lib().SendMidiNoteOff(1, 0, 60);
    // closeWithInitialRequests resets neither the preload nor the track's instrument, so this case
    // puts both back itself.
    lib().SetSamplePreloadFrames(0);
    lib().ClearTrackInstrument(1);
}
