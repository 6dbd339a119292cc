// Stress through the C interface: while a real device runs the audio
// callback, the host thread calls every export in random order with random
// and hostile arguments for a bounded time. Every answer is checked against
// the rules each export documents (results, the last-error text, the state a
// later call can see), the engine must keep rendering (the transport position
// keeps moving), and at the end a test tone must still reach the meters.
//
//   ORVANEL_STRESS_SECONDS  how long each run lasts (default 3)
//   ORVANEL_STRESS_SEED     the random seed (default: from the clock; printed)

#include "EngineProbe.h"
#include "HostileInputs.h"

#include <gtest/gtest.h>

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// How each export treats the last-error text.
enum class ErrorRule
{
    // A getter belongs here, and so does a call that may return 0 without leaving a text, such as
    // RemoveAudioClip on an id that has no clip.
    untouched, // never changes it
    failSetsSuccessClears,
    failSetsSuccessLeaves,
    alwaysClears, // cannot fail; empties it
};

// An unset or empty variable gives the fallback. Text that is no number gives 0 through atof, and
// run() then makes no random calls and goes straight to its closing check.
double envSeconds(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

// glob() sorts its matches, so on one machine the same file comes back each time. The result is
// empty when nothing matches. The struct starts zeroed, so globfree() may be called whether or not
// glob() succeeded.
std::string firstMatch(const char* pattern)
{
    glob_t found{};
    std::string path;
    if (glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

// rfind with start position 0 can match only at the beginning, so a long text is not searched
// through for the prefix. NULL counts as no match.
bool startsWith(const char* text, const char* prefix)
{
    return text != nullptr && std::string(text).rfind(prefix, 0) == 0;
}

// A check of shape, not a parse: the text must begin with the prefix, end in a closing brace and
// hold no newline. What lies between is not looked at, so a change in the fields after the prefix
// does not fail here.
bool isJsonObject(const char* text, const char* prefix)
{
    if (!startsWith(text, prefix))
        return false;
    const std::string s = text;
    return !s.empty() && s.back() == '}' && s.find('\n') == std::string::npos;
}

// Drives the engine and keeps a small model of what it should remember (initialised, playing,
// tempo, clips, solos). Each export is an entry in a table, and callOne() runs one entry and
// judges its answer against the model and the entry's error rule. The order of use is setUp(),
// run(), report(), checkStillSounding(). The table's lambdas capture this, so an object must stay
// where it was built.
class Stress
{
public:
    Stress(EngineLibrary& library, const char* preferredDriver, uint64_t seed)
        : lib(library), driver(preferredDriver), rng(seed)
    {
        // These files depend on what the machine has installed, so only those present join the
        // list and the run works without them.
        for (const char* extra :
             {"/usr/share/sounds/alsa/Front_Center.wav", "/usr/share/sounds/sf2/TimGM6mb.sf2"})
            if (hostile::fileExists(extra))
                files.addPath(extra);
        const std::string pat = firstMatch("/usr/share/midi/freepats/Tone_000/*.pat");
        if (!pat.empty())
            files.addPath(pat);
        // Taken after the last addPath(), so that the optional files are in it. The lambdas later
        // recognise a file by comparing pointers with files.goodWav.c_str() and its like, not by
        // comparing text, so entries must be passed on as they are and never copied into new
        // strings.
        paths = files.paths();
        synth = hostile::testSynthPath();
        // Not "/": a folder is walked to its first plug-in, and the walk of
        // the whole file system takes seconds.
        pluginPaths = {nullptr, "", files.goodWav.c_str(), files.missing.c_str(),
                       files.folder.path().c_str()};
        // The list keeps a pointer into the member synth, and LoadVST3 compares against that same
        // pointer, so synth must not be changed from here on.
        if (!synth.empty())
            pluginPaths.push_back(synth.c_str());
        if (hostile::fileExists("/usr/lib/vst3/ZamComp.vst3"))
            pluginPaths.push_back("/usr/lib/vst3/ZamComp.vst3");
        defineExports();
    }

    // The setting the test starts from: audio running with sampler tracks,
    // a clip, scheduled notes, the test tone and, when built, the test synth.
    void setUp()
    {
        // The driver type has to be chosen before InitAudioEngine, which opens the device, and
        // StartAudio fails until InitAudioEngine has succeeded. An ASSERT that fails leaves only
        // setUp(), so the caller has to look for a fatal failure itself.
        ASSERT_EQ(lib.SetDriverType(driver), 1);
        ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
        ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
        initialized = true;
        ASSERT_EQ(lib.LoadInstrumentToTrack(1, files.goodWav.c_str(), 60), 1) << lib.lastError();
        ASSERT_EQ(lib.LoadInstrumentToTrack(2, files.goodSfz.c_str(), 60), 1) << lib.lastError();
        ASSERT_EQ(lib.AddAudioClip(1, 3, files.goodStereoWav.c_str(), 0, 0, 0), 1) << lib.lastError();
        // Mirrors the clip just added. Without it the first RemoveAudioClip or SetAudioClipGain on
        // id 1 would return 1 where the model expects 0.
        clips.insert(1);
        if (!synth.empty())
        {
            // EXPECT instead of ASSERT: a synth that does not load is recorded as a failure, but
            // the rest of the run still takes place.
            EXPECT_EQ(lib.LoadVST3(1, synth.c_str(), 4), 1) << lib.lastError();
        }
        // The notes alternate between tracks 1 and 2, climb from 48 to 111 and start 3000 samples
        // apart. Each lasts 2000 samples, so there is a gap before the next, and the last one
        // starts at 63 * 3000 = 189000.
        for (int i = 0; i < 64; ++i)
            lib.ScheduleMidiNoteSamples(1 + i % 2, 0, 48 + i, 0.8f, i * 3000, 2000);
        lib.PlayTransport();
        playing = true;
        lib.PlayTestTone(440.0f, 0.05f);
        for (int i = 0; i < 16; ++i)
            lib.SendMidiNoteOn(i % 5, 0, 60 + i, 0.7f);
        // Read from the engine, not assumed, so that the first GetBpm check compares with the
        // tempo the engine really holds before any SetBpm.
        bpm = lib.GetBpm();
    }

    // Runs until the time is up or maxFailures is reached. Time is looked at only between calls,
    // so one slow call or a recovery can carry the run past its end.
    void run(double seconds)
    {
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        auto nextCheck = start;
        while (Clock::now() < end && failures < maxFailures)
        {
            // nextCheck starts equal to start, so rendering is checked once before the first
            // random call.
            if (Clock::now() >= nextCheck)
            {
                ensureRendering();
                // Counted from the end of the check, not from its beginning. A recovery can take
                // seconds, and counting from its beginning would bring the next check at once,
                // with hardly a call in between.
                nextCheck = Clock::now() + std::chrono::milliseconds(200);
            }
            const size_t pick = weighted(rng);
            callOne(exports[pick]);
        }
        // The last random calls may have stopped the device less than 200 ms ago, so the state is
        // checked, and repaired if needed, before the closing test relies on it.
        ensureRendering();
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }

    // After the run: a known setting must sound as it should.
    void checkStillSounding()
    {
        // Holds the ids whose last SetTrackSolo was non-zero.
        for (int32_t id : soloed)
            lib.SetTrackSolo(id, 0);
        // Clips and scheduled notes lie on the transport's timeline, so it is stopped before the
        // tone is measured. The master gain goes to 1 because the run may have left it at some
        // arbitrary value, and the meters could then not be compared with the tone's own level.
        lib.StopTransport();
        lib.SetMasterGain(1.0f);
        if (!initialized)
        {
            ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
            initialized = true;
        }
        ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
        // Whatever the run left sounding on any track it used goes.
        for (int32_t track = 0; track < 6; ++track)
            lib.ClearTrackInstrument(track);
        // With the loop above, this covers each id trackId() can draw: 0 to 5 and the hostile
        // list.
        for (int32_t track : hostile::ints())
            lib.ClearTrackInstrument(track);
        // A level of 0.25 should read as a peak of 0.25 on both sides. Readings between 0.23 and
        // 0.27 pass, while silence, or other sound adding much to the tone, does not.
        ASSERT_EQ(lib.PlayTestTone(440.0f, 0.25f), 1);
        // The meters follow the audio callback, not this thread, so they are polled for up to 5
        // seconds. Both sides must be in range in the same reading.
        const bool heard = waitFor(
            [&]
            {
                const MasterPeaks peaks = currentPeaks(lib);
                return std::abs(peaks.left - 0.25) < 0.02 && std::abs(peaks.right - 0.25) < 0.02;
            },
            5.0);
        EXPECT_TRUE(heard) << "a 0.25 test tone after the run reads " << lib.GetMixerMetersJson();
        lib.StopTestTone();
        lib.ShutdownAudioEngine();
    }

    // Prints the totals, the calls per export, the slowest call and the exports after which
    // rendering had stopped. It uses only the test's own counters and never asks the engine.
    void report(const char* title) const
    {
        long total = 0;
        for (const auto& e : exports)
            total += e.calls;
        std::printf("[stress %s] %.1f s, %ld calls of %zu exports, %lld blocks rendered (%lld samples at the "
                    "transport), %ld recoveries after calls that stopped the device, %ld failures\n",
                    title, elapsed, total, exports.size(), static_cast<long long>(blocks),
                    static_cast<long long>(samples), recoveries, failures);
        std::string line;
        for (const auto& e : exports)
        {
            line += e.name + "=" + std::to_string(e.calls) + " ";
            // The line is printed once it has passed 100 characters, so names are not split.
            // Whatever remains after the loop is printed separately below.
            if (line.size() > 100)
            {
                std::printf("  %s\n", line.c_str());
                line.clear();
            }
        }
        if (!line.empty())
            std::printf("  %s\n", line.c_str());
        std::printf("  slowest call: %s, %.0f ms\n", slowest.c_str(), slowestMs);
        for (const auto& [name, count] : stalls)
            std::printf("  rendering stopped %ld times after %s (recovered)\n", count, name.c_str());
        std::fflush(stdout);
    }

    long callCount() const
    {
        long total = 0;
        for (const auto& e : exports)
            total += e.calls;
        return total;
    }
    int64_t blockCount() const { return blocks; }

private:
    // What a table entry hands back to callOne(). Exports that return nothing, or return a text or
    // a number checked on the spot, give back a default Outcome.
    struct Outcome
    {
        // Guards only the check that a result is 0 or 1. The error rules other than untouched read
        // result directly, so an entry with one of those rules must fill it in, or its default 0
        // would count as a failed call.
        bool hasResult = false;
        int result = 0;
        bool positionChanged = false; // the call itself moved the transport
    };
    // One row of the table: how often the export is drawn, which error rule it obeys, and the code
    // that picks arguments, makes the call and checks what is special to it.
    struct Export
    {
        std::string name;
        ErrorRule rule;
        // Relative, not a percentage: SendMidiNoteOn with 10 is drawn about ten times as often as
        // ShutdownAudioEngine with 1. Calls that stop or reopen the device have low weights, so
        // that most of the run happens while audio is rendering.
        int weight;
        // what arrives holding the export's name, and the lambda appends the arguments before it
        // calls the engine, so a failure reported from inside already shows them.
        std::function<Outcome(std::string& what)> call;
        long calls = 0;
    };

    // The list must not be empty, since its size is the divisor. The value is returned as a copy,
    // so picking from a temporary list such as hostile::ints() leaves nothing dangling.
    template <typename T> T pick(const std::vector<T>& values) { return values[rng() % values.size()]; }
    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }
    // Four draws in five fall on tracks 0 to 5, so that calls keep meeting on the same tracks and
    // act on state left by earlier ones. The rest come from the hostile list.
    int32_t trackId() { return chance(0.8) ? static_cast<int32_t>(rng() % 6) : pick(hostile::ints()); }
    // Used for clips, plug-in slots and mixer channels. The narrow range 0 to 7 makes it likely
    // that a remove or a gain change hits a clip that exists, so both answers are seen.
    int32_t smallId() { return chance(0.7) ? static_cast<int32_t>(rng() % 8) : pick(hostile::ints()); }
    // The tame part spans 0 to 127, which is MIDI's range for notes. Used as a channel, only 0 to
    // 15 of it is valid, so about one tame draw in eight gives a valid channel.
    int32_t anyInt() { return chance(0.3) ? static_cast<int32_t>(rng() % 128) : pick(hostile::ints()); }
    int64_t anyInt64()
    {
        return chance(0.3) ? static_cast<int64_t>(rng() % 200000) : pick(hostile::int64s());
    }
    // The tame range of -1 to 2 reaches past both ends of 0 to 1, so slightly wrong values turn up
    // as well as the extreme ones in the hostile list.
    float anyFloat()
    {
        return chance(0.3) ? std::uniform_real_distribution<float>(-1.0f, 2.0f)(rng)
                           : pick(hostile::floats());
    }
    double anyDouble()
    {
        return chance(0.3) ? std::uniform_real_distribution<double>(-4.0, 64.0)(rng)
                           : pick(hostile::doubles());
    }
    uint8_t anyBool() { return pick(hostile::bools()); }
    const char* anyPath() { return pick(paths); }
    const char* anyName() { return pick(hostile::names()); }

    // Keeps failure messages readable: a text over 60 bytes is cut to its first 40 and its full
    // size. A path of 300 bytes shows 40 of them and then "...(300 bytes)".
    static std::string text(const char* s)
    {
        if (s == nullptr)
            return "NULL";
        std::string t(s);
        if (t.size() > 60)
            t = t.substr(0, 40) + "...(" + std::to_string(t.size()) + " bytes)";
        return "\"" + t + "\"";
    }
    // The fold runs from left to right and adds a comma before each value but the first, so
    // args(3, 1.5f) gives "(3, 1.5)". The opening bracket matters elsewhere: ensureRendering()
    // cuts a call's text there to get back the export's name.
    template <typename... Args> static std::string args(Args... values)
    {
        std::string out;
        ((out += (out.empty() ? "" : ", ") + toText(values)), ...);
        return "(" + out + ")";
    }
    static std::string toText(const char* s) { return text(s); }
    static std::string toText(int32_t v) { return std::to_string(v); }
    static std::string toText(int64_t v) { return std::to_string(v); }
    static std::string toText(uint8_t v) { return std::to_string(static_cast<int>(v)); }
    // %g keeps six significant digits and changes to an exponent for very large or small values,
    // so the text fits the buffer. A fixed notation would need over 300 digits for the largest
    // doubles.
    static std::string toText(double v)
    {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%g", v);
        return buffer;
    }
    static std::string toText(float v) { return toText(static_cast<double>(v)); }

    // Records the failure without leaving the caller, so the remaining checks still run, and
    // counts it so that run() can stop at maxFailures. The last error is read here, when the
    // failure is found.
    void fail(const std::string& what, const std::string& why)
    {
        ++failures;
        ADD_FAILURE() << what << ": " << why << " (last error \"" << lib.GetLastAudioEngineError() << "\")";
    }

    int64_t position() { return lib.GetTimelinePositionSamples(); }

    // A live note outside MIDI's range is refused as an invalid message; one
    // in range only when the queue is full.
    void expectNoteRefusal(int result, int32_t channel, int32_t note, const std::string& w)
    {
        // Velocity and track play no part: a note with an odd velocity or a track never used is
        // refused only when the queue is full. Channel 16 with note 60 is invalid, channel 15 with
        // note 127 is valid.
        const bool valid = channel >= 0 && channel <= 15 && note >= 0 && note <= 127;
        if (!valid)
            expect(result == 0 && std::string(lib.GetLastAudioEngineError()) == "Invalid MIDI message.", w,
                   "a note outside MIDI's range must be refused as an invalid message");
        else if (result == 0)
            expect(std::string(lib.GetLastAudioEngineError()) == "MIDI queue is full.", w,
                   "a refused note must say the queue is full");
    }

    // Turns movement of the position into blocks. With a buffer of 256, a remainder of 100 and a
    // move of 700 samples, 800 samples give 3 blocks and leave 32 for next time. A position that
    // stands still or goes back adds nothing. While the buffer size reads 0, the samples wait in
    // blockRemainder.
    void account(int64_t before, int64_t after)
    {
        if (after > before)
        {
            const int64_t delta = after - before;
            samples += delta;
            const int size = lib.GetCurrentBufferSize();
            blockRemainder += delta;
            if (size > 0)
            {
                blocks += blockRemainder / size;
                blockRemainder %= size;
            }
        }
    }

    // Runs one table entry and applies the checks common to all: the result is 0 or 1, and the
    // last error follows the entry's rule. Progress is counted only from just before the call to
    // just after it, so movement between two calls is left out of the totals.
    void callOne(Export& e)
    {
        // A stopped transport stops the position, by which blocks are
        // counted; it does not stay stopped for long.
        if (!playing && chance(0.1))
        {
            lib.PlayTransport();
            playing = true;
        }
        // Copied into a string, because the pointer's text may be different after the call. It is
        // read after the possible PlayTransport above, so that the comparison covers the tested
        // call alone.
        const std::string errorBefore = lib.GetLastAudioEngineError();
        const int64_t before = position();
        std::string what = e.name;
        const auto started = Clock::now();
        const Outcome out = e.call(what);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (ms > slowestMs)
        {
            slowestMs = ms;
            // The text now includes the arguments. The time measured spans the whole lambda, with
            // its own checks.
            slowest = what;
        }
        ++e.calls;
        recent.push_back(what);
        // Six calls are enough to show what led up to a stop; the oldest goes first.
        if (recent.size() > 6)
            recent.pop_front();
        // Some lambdas call getters after the export under test. Those getters are themselves held
        // to the untouched rule, so a change seen here still belongs to the tested export.
        const std::string errorAfter = lib.GetLastAudioEngineError();
        // A jump made by the call is not rendered audio. Setting the position from 0 to 400000
        // would otherwise count as 400000 samples played.
        if (!out.positionChanged)
            account(before, position());

        if (out.hasResult && out.result != 0 && out.result != 1)
            fail(what, "result " + std::to_string(out.result) + " is not 0 or 1");
        switch (e.rule)
        {
        // Compared with the text before the call, not with an empty one: an error left by an
        // earlier failed load must still be there after a getter.
        case ErrorRule::untouched:
            if (errorAfter != errorBefore)
                fail(what, "changed the last error from \"" + errorBefore + "\"");
            break;
        case ErrorRule::failSetsSuccessClears:
            if (out.result == 1 && !errorAfter.empty())
                fail(what, "succeeded but left a last error");
            // Only the presence of a text is required here. Where an exact wording is documented,
            // the export's own lambda compares it.
            if (out.result == 0 && errorAfter.empty())
                fail(what, "failed without a last error");
            break;
        // Differs from the rule above on success only: a note that is accepted must leave an
        // earlier error in place, not empty it.
        case ErrorRule::failSetsSuccessLeaves:
            if (out.result == 1 && errorAfter != errorBefore)
                fail(what, "succeeded but changed the last error from \"" + errorBefore + "\"");
            if (out.result == 0 && errorAfter.empty())
                fail(what, "failed without a last error");
            break;
        case ErrorRule::alwaysClears:
            if (out.result != 1 || !errorAfter.empty())
                fail(what, "must return 1 and clear the last error");
            break;
        }
    }

    void expect(bool condition, const std::string& what, const std::string& why)
    {
        if (!condition)
            fail(what, why);
    }

    // Called every 200 ms: the engine must be rendering. Calls such as
    // ShutdownAudioEngine, StopAudio, a driver type or device that does not
    // open, or a device setting the device refuses, stop it by design; then
    // the host's usual recovery (default devices, InitAudioEngine,
    // StartAudio) must bring it back.
    void ensureRendering()
    {
        if (!initialized)
        {
            expect(lib.InitAudioEngine() == 1, "InitAudioEngine", "did not open a device");
            // Set even if the call failed. That failure is already recorded, and the progress
            // check below then leads into the full recovery.
            initialized = true;
        }
        // The result is not checked, because a device may refuse after what the random calls did
        // to it. Whether the position moves decides what happens next.
        lib.StartAudio();
        lib.PlayTransport();
        playing = true;
        // SetTimelinePositionSamples may have put the position close to the largest int64, where
        // it has no room to grow and would look like a stopped engine. Above 2^62 it is brought
        // back to 0 first.
        if (position() > (int64_t(1) << 62))
            lib.SetTimelinePositionSamples(0);
        if (progressWithin(1.5))
            return;
        // The most recent call gets the blame, although one of the calls before it since the last
        // check may have stopped the device.
        std::string cause = recent.empty() ? std::string("setup") : recent.back();
        // "SetBufferSize(4096)" becomes "SetBufferSize", so stops are counted per export and not
        // per set of arguments. A name without arguments has no bracket and stays whole.
        cause = cause.substr(0, cause.find('('));
        ++stalls[cause];
        ++recoveries;
        // Undoes each device setting the random calls can have changed. This has to come before
        // InitAudioEngine, or it would try again to open the device with the settings that failed.
        lib.SetOutputDevice(nullptr);
        lib.SetInputDevice(nullptr);
        lib.SetSampleRate(48000.0);
        lib.SetBufferSize(256);
        lib.SetDriverType(driver);
        expect(lib.InitAudioEngine() == 1, "InitAudioEngine", "did not open a device during recovery");
        initialized = true;
        expect(lib.StartAudio() == 1, "StartAudio", "failed during recovery");
        lib.PlayTransport();
        // A freshly opened device gets 3 seconds instead of 1.5. Only a second standstill is a
        // failure; a stop that recovery cures is merely counted in stalls.
        if (!progressWithin(3.0))
        {
            std::string last;
            for (const auto& r : recent)
                last += "\n    " + r;
            fail("rendering", "the position stands still after recovery; last calls:" + last + "\n  status " +
                                  lib.GetEngineStatusJson());
        }
    }

    // True as soon as the position has passed its value on entry. The transport must be playing,
    // or the position stands still even while the device renders.
    bool progressWithin(double seconds)
    {
        const int64_t start = position();
        int64_t last = start;
        const bool moved = waitFor(
            [&]
            {
                const int64_t now = position();
                // Counted at each poll from the previous reading, so that audio rendered while
                // waiting enters the totals once and is not added again at the next poll.
                account(last, now);
                last = now;
                return now > start;
            },
            seconds);
        return moved;
    }

    void add(const char* name, ErrorRule rule, int weight, std::function<Outcome(std::string&)> call)
    {
        exports.push_back({name, rule, weight, std::move(call)});
    }

    void defineExports();

    EngineLibrary& lib;
    // Not copied: the caller's text must outlive this object. runStress() passes on a string
    // literal.
    const char* driver;
    // The source of all random choices. Adding, removing or reordering a draw changes what follows
    // it, so a seed noted earlier no longer gives the same calls.
    std::mt19937_64 rng;
    // Owns the strings that paths and pluginPaths point into, so it has to live as long as they
    // are used.
    hostile::Files files;
    std::vector<const char*> paths;
    std::vector<const char*> pluginPaths;
    std::string synth;
    std::vector<Export> exports;
    // Draws an index into exports. It is filled at the end of defineExports(), so an entry added
    // later would never be drawn.
    std::discrete_distribution<size_t> weighted;

    // What the test knows about the engine's state.
    bool initialized = false;
    // Follows PlayTransport and StopTransport only. Stopping or shutting down the engine does not
    // change it, so the transport is expected to remember its state through both.
    bool playing = false;
    double bpm = 120.0;
    // Ids that should exist in the engine. Both RemoveAudioClip and SetAudioClipGain must return 1
    // for exactly these.
    std::set<int32_t> clips;
    std::set<int32_t> soloed;

    std::deque<std::string> recent;
    std::map<std::string, long> stalls;
    int64_t samples = 0;
    int64_t blocks = 0;
    // Samples not yet making up a whole block, carried over between calls to account().
    int64_t blockRemainder = 0;
    long recoveries = 0;
    long failures = 0;
    double elapsed = 0.0;
    double slowestMs = 0.0;
    std::string slowest;
    // Stops a broken engine from filling the log. The limit is tested between calls, so the final
    // count can be somewhat higher.
    static constexpr long maxFailures = 25;
};

// Builds the table and then the weights. Each lambda draws its arguments into named variables
// first, because the order in which a call's own arguments are evaluated is not fixed and a seed
// could give different values on another compiler. It then writes them into w, makes the call,
// checks it and updates the model.
void Stress::defineExports()
{
    using R = ErrorRule;
    auto result = [](int r)
    {
        Outcome o;
        o.hasResult = true;
        o.result = r;
        return o;
    };

    add("AddAudioClip", R::failSetsSuccessClears, 4,
        [this, result](std::string& w)
        {
            const int32_t clip = smallId(), track = trackId();
            const char* path = chance(0.4) ? files.goodWav.c_str() : anyPath();
            const int64_t start = anyInt64(), offset = chance(0.5) ? 0 : anyInt64(), length = anyInt64();
            w += args(clip, track, path, start, offset, length);
            const int r = lib.AddAudioClip(clip, track, path, start, offset, length);
            // Only success changes the model. Adding an id twice leaves one entry, so a single
            // remove must return 1 and the next one 0.
            if (r == 1)
                clips.insert(clip);
            // Compares addresses, so it also applies when anyPath() happens to pick the good file.
            // The clip must then load whatever the start, offset and length are.
            if (path == files.goodWav.c_str())
                expect(r == 1, w, "a good WAV file must load as a clip");
            // NULL is tested first, as the second test reads the text. Both cases must give the
            // same message.
            if (path == nullptr || *path == '\0')
                expect(r == 0 && std::string(lib.GetLastAudioEngineError()) == "Sample path is empty.", w,
                       "an empty path must fail with \"Sample path is empty.\"");
            return result(r);
        });
    add("ClearTrackInstrument", R::alwaysClears, 3,
        [this, result](std::string& w)
        {
            const int32_t track = trackId();
            w += args(track);
            return result(lib.ClearTrackInstrument(track));
        });
    add("CreateSamplerInstrument", R::untouched, 3,
        [this, result](std::string& w)
        {
            const int32_t track = trackId();
            w += args(track);
            const int r = lib.CreateSamplerInstrument(track);
            // Holds for each id drawn, including the hostile ones: no track number is refused.
            expect(r == 1, w, "must return 1");
            return result(r);
        });
    add("DispatchEditorMessages", R::untouched, 6,
        [this, result](std::string& w)
        {
            // A list of its own instead of hostile::ints(): the argument is a time budget in
            // milliseconds, and a call that used up a huge one would hold back the rendering
            // check.
            static const std::vector<int32_t> budgets = {std::numeric_limits<int32_t>::min(), -1, 0, 1, 2};
            const int32_t ms = pick(budgets);
            w += args(ms);
            return result(lib.DispatchEditorMessages(ms));
        });
    add("GetAvailableDevicesJson", R::untouched, 1,
        [this](std::string& w)
        {
            expect(isJsonObject(lib.GetAvailableDevicesJson(), "{\"devices\":["), w, "not a devices object");
            return Outcome{};
        });
    add("GetAvailableDriverTypesJson", R::untouched, 3,
        [this](std::string& w)
        {
            const char* t = lib.GetAvailableDriverTypesJson();
            expect(isJsonObject(t, "{\"drivers\":["), w, "not a drivers object");
            return Outcome{};
        });
    add("GetBpm", R::untouched, 6,
        [this](std::string& w)
        {
            const double value = lib.GetBpm();
            // Compared exactly, since the tempo should come back as it was stored. NaN never
            // equals itself and so needs its own test.
            expect(value == bpm || (std::isnan(value) && std::isnan(bpm)), w,
                   "returned " + toText(value) + " after a tempo of " + toText(bpm));
            return Outcome{};
        });
    add("GetCurrentBufferSize", R::untouched, 4,
        [this](std::string&)
        {
            // No value is wrong here, as the device may be closed or have any size. The entry
            // still checks, through its rule, that reading leaves the last error alone.
            lib.GetCurrentBufferSize();
            return Outcome{};
        });
    add("GetCurrentDriverType", R::untouched, 4,
        [this](std::string& w)
        {
            expect(lib.GetCurrentDriverType() != nullptr, w, "returned NULL");
            return Outcome{};
        });
    add("GetCurrentLatencyMs", R::untouched, 4,
        [this](std::string&)
        {
            lib.GetCurrentLatencyMs();
            return Outcome{};
        });
    add("GetCurrentOutputDeviceName", R::untouched, 4,
        [this](std::string& w)
        {
            expect(lib.GetCurrentOutputDeviceName() != nullptr, w, "returned NULL");
            return Outcome{};
        });
    add("GetCurrentSampleRate", R::untouched, 4,
        [this](std::string&)
        {
            lib.GetCurrentSampleRate();
            return Outcome{};
        });
    add("GetEngineStatusJson", R::untouched, 6,
        [this](std::string& w)
        {
            expect(isJsonObject(lib.GetEngineStatusJson(), "{\"playing\":"), w, "not a status object");
            return Outcome{};
        });
    add("GetLastAudioEngineError", R::untouched, 6,
        [this](std::string& w)
        {
            expect(lib.GetLastAudioEngineError() != nullptr, w, "returned NULL");
            return Outcome{};
        });
    add("GetMixerMetersJson", R::untouched, 8,
        [this](std::string& w)
        {
            expect(isJsonObject(lib.GetMixerMetersJson(), "{\"master\":{\"left\":"), w,
                   "not a meters object");
            return Outcome{};
        });
    add("GetTimelinePositionSamples", R::untouched, 6,
        [this](std::string& w)
        {
            // Must hold after a negative position was asked for, too, because the engine is
            // expected to keep 0 in that case.
            expect(lib.GetTimelinePositionSamples() >= 0, w, "negative position");
            return Outcome{};
        });
    add("GetVST3PluginsJson", R::untouched, 4,
        [this](std::string& w)
        {
            expect(isJsonObject(lib.GetVST3PluginsJson(), "{\"plugins\":["), w, "not a catalogue object");
            return Outcome{};
        });
    add("InitAudioEngine", R::failSetsSuccessClears, 1,
        [this, result](std::string& w)
        {
            const int r = lib.InitAudioEngine();
            // Expected at any moment: on an engine that is already open, and after random device
            // names, rates and sizes.
            expect(r == 1, w, "the virtual device always opens");
            if (r == 1)
                initialized = true;
            return result(r);
        });
    add("IsTransportPlaying", R::untouched, 6,
        [this, result](std::string& w)
        {
            const int r = lib.IsTransportPlaying();
            // Must also match after StopAudio or ShutdownAudioEngine, neither of which changes
            // playing.
            expect(r == (playing ? 1 : 0), w, "does not match the last PlayTransport or StopTransport");
            return result(r);
        });
    add("LoadInstrumentToTrack", R::failSetsSuccessClears, 4,
        [this, result](std::string& w)
        {
            const int32_t track = trackId(), root = anyInt();
            const char* path = anyPath();
            w += args(track, path, root);
            const int r = lib.LoadInstrumentToTrack(track, path, root);
            const std::string error = lib.GetLastAudioEngineError();
            if (path == nullptr || *path == '\0')
                expect(r == 0 && error == "Instrument path is empty.", w,
                       "expected \"Instrument path is empty.\"");
            // These files must load for any track and root note drawn, the hostile ones included.
            // For other paths either answer is accepted, as long as the last error agrees with it.
            if (path == files.goodWav.c_str() || path == files.goodSfz.c_str() ||
                path == files.goodStereoWav.c_str())
                expect(r == 1, w, "a good file must load");
            if (path == files.rateZeroWav.c_str())
                expect(r == 0 && error == "Unsupported WAV sample rate.", w, "a WAV of rate 0 is refused");
            return result(r);
        });
    add("LoadSampleToInstrument", R::failSetsSuccessClears, 3,
        [this, result](std::string& w)
        {
            const int32_t track = trackId(), root = anyInt();
            const char* path = anyPath();
            w += args(track, path, root);
            const int r = lib.LoadSampleToInstrument(track, path, root);
            if (path == files.goodWav.c_str())
                expect(r == 1, w, "a readable WAV file must load as a sample");
            if (path == files.rateZeroWav.c_str())
                expect(r == 0, w, "a WAV of rate 0 is refused");
            return result(r);
        });
    add("LoadVST3", R::failSetsSuccessClears, 1,
        [this, result](std::string& w)
        {
            const int32_t slot = smallId(), track = trackId();
            const char* path = pick(pluginPaths);
            w += args(slot, path, track);
            const int r = lib.LoadVST3(slot, path, track);
            if (path == nullptr || *path == '\0')
                expect(r == 0 && std::string(lib.GetLastAudioEngineError()) == "VST3 path is empty.", w,
                       "expected \"VST3 path is empty.\"");
            // Plug-ins are prepared for the device's rate and block size, or the
            // requested ones while no device is open, where any size of at least
            // 16 is accepted: one of 2^31 samples does not fit in memory.
            const bool saneFormat =
                lib.GetCurrentBufferSize() <= 8192 && lib.GetCurrentSampleRate() <= 768000.0;
            if (!synth.empty() && path == synth.c_str() && saneFormat)
                expect(r == 1, w, "the test synth must load");
            return result(r);
        });
    add("OpenVST3Editor", R::failSetsSuccessClears, 2,
        [this, result](std::string& w)
        {
            const int32_t slot = smallId();
            w += args(slot);
            return result(lib.OpenVST3Editor(slot));
        });
    add("PlayTestTone", R::failSetsSuccessLeaves, 3,
        [this, result](std::string& w)
        {
            const float f = chance(0.5) ? 440.0f : anyFloat(), l = chance(0.5) ? 0.05f : anyFloat();
            w += args(f, l);
            const int r = lib.PlayTestTone(f, l);
            // Once the engine is initialised, the frequency and level cannot make the call fail,
            // however strange they are. Before that, it must fail with this exact text.
            if (initialized)
                expect(r == 1, w, "must switch the tone on once initialised");
            else
                expect(r == 0 &&
                           std::string(lib.GetLastAudioEngineError()) == "Audio engine is not initialized.",
                       w, "must fail before InitAudioEngine");
            return result(r);
        });
    add("PlayTransport", R::untouched, 4,
        [this](std::string&)
        {
            lib.PlayTransport();
            playing = true;
            return Outcome{};
        });
    add("RemoveAudioClip", R::untouched, 3,
        [this, result](std::string& w)
        {
            const int32_t clip = smallId();
            w += args(clip);
            const int r = lib.RemoveAudioClip(clip);
            // Must agree with the model both ways. The entry's rule adds that a 0 here leaves no
            // error text, since an unknown id is an ordinary answer.
            expect(r == (clips.count(clip) ? 1 : 0), w, "result does not match the clips added");
            clips.erase(clip);
            return result(r);
        });
    add("ScanVST3Path", R::failSetsSuccessClears, 1,
        [this, result](std::string& w)
        {
            const char* path = chance(0.5) ? pick(pluginPaths) : anyPath();
            w += args(path);
            const int r = lib.ScanVST3Path(path);
            if (path == nullptr || *path == '\0')
                expect(r == 0 && std::string(lib.GetLastAudioEngineError()) == "VST3 scan path is empty.", w,
                       "expected \"VST3 scan path is empty.\"");
            return result(r);
        });
    add("ScheduleMidiNoteBeats", R::untouched, 6,
        [this](std::string& w)
        {
            const int32_t track = trackId(), channel = anyInt(), note = anyInt();
            const float velocity = anyFloat();
            const double start = anyDouble(), length = anyDouble();
            w += args(track, channel, note, velocity, start, length);
            lib.ScheduleMidiNoteBeats(track, channel, note, velocity, start, length);
            return Outcome{};
        });
    add("ScheduleMidiNoteSamples", R::untouched, 6,
        [this](std::string& w)
        {
            const int32_t track = trackId(), channel = anyInt(), note = anyInt();
            const float velocity = anyFloat();
            const int64_t now = position();
            // Half of the notes start within 20000 samples of the current position, so they come
            // due while the run goes on. The limit of 2^62 keeps the addition from overflowing
            // when the position has been set very high.
            const int64_t start = chance(0.5) && now < (int64_t(1) << 62)
                                      ? now + static_cast<int64_t>(rng() % 20000)
                                      : anyInt64();
            const int64_t length = anyInt64();
            w += args(track, channel, note, velocity, start, length);
            lib.ScheduleMidiNoteSamples(track, channel, note, velocity, start, length);
            return Outcome{};
        });
    add("SendMidiNoteOff", R::failSetsSuccessLeaves, 8,
        [this, result](std::string& w)
        {
            const int32_t track = trackId(), channel = anyInt(), note = anyInt();
            w += args(track, channel, note);
            const int r = lib.SendMidiNoteOff(track, channel, note);
            expectNoteRefusal(r, channel, note, w);
            return result(r);
        });
    add("SendMidiNoteOn", R::failSetsSuccessLeaves, 10,
        [this, result](std::string& w)
        {
            const int32_t track = trackId(), channel = anyInt(), note = anyInt();
            const float velocity = anyFloat();
            w += args(track, channel, note, velocity);
            const int r = lib.SendMidiNoteOn(track, channel, note, velocity);
            // Velocity is not passed on: no value of it is a reason to refuse the note.
            expectNoteRefusal(r, channel, note, w);
            return result(r);
        });
    add("SetAudioClipGain", R::untouched, 3,
        [this, result](std::string& w)
        {
            const int32_t clip = smallId();
            const float gain = anyFloat();
            w += args(clip, gain);
            const int r = lib.SetAudioClipGain(clip, gain);
            expect(r == (clips.count(clip) ? 1 : 0), w, "result does not match the clips added");
            return result(r);
        });
    add("SetBpm", R::untouched, 3,
        [this](std::string& w)
        {
            const double value = anyDouble();
            w += args(value);
            lib.SetBpm(value);
            // The engine keeps tempos at 1 or above: 0.5 becomes 1 and 64 stays 64. The comparison
            // is written this way round so that NaN, which is not greater than 1, also gives 1.
            bpm = value > 1.0 ? value : 1.0;
            expect(lib.GetBpm() == bpm, w, "GetBpm returns " + toText(lib.GetBpm()) + ", not " + toText(bpm));
            return Outcome{};
        });
    add("SetBufferSize", R::failSetsSuccessLeaves, 1,
        [this, result](std::string& w)
        {
            static const std::vector<int32_t> sizes = {16, 64, 128, 256, 512, 1024, 4096};
            const int32_t size = chance(0.6) ? pick(sizes) : pick(hostile::ints());
            w += args(size);
            const int r = lib.SetBufferSize(size);
            // Only the lower limit is certain. A size of 16 or more may be accepted or refused,
            // depending on the device, but a refusal must carry the documented text.
            if (size < 16)
                expect(r == 0, w, "a size below 16 must be refused");
            if (r == 0)
                expect(std::string(lib.GetLastAudioEngineError()) == "Unsupported buffer size.", w,
                       "expected \"Unsupported buffer size.\"");
            return result(r);
        });
    add("SetDriverType", R::untouched, 1,
        [this, result](std::string& w)
        {
            const char* name = chance(0.5) ? driver : anyName();
            w += args(name);
            const int r = lib.SetDriverType(name);
            // NULL is the one name with a fixed answer. The driver type may now be one that cannot
            // open, which ensureRendering() puts right by setting the original driver again.
            if (name == nullptr)
                expect(r == 0, w, "NULL must be refused");
            return result(r);
        });
    add("SetInputDevice", R::untouched, 1,
        [this, result](std::string& w)
        {
            const char* name = chance(0.5) ? nullptr : anyName();
            w += args(name);
            return result(lib.SetInputDevice(name));
        });
    add("SetMasterGain", R::untouched, 3,
        [this](std::string& w)
        {
            const float gain = anyFloat();
            w += args(gain);
            lib.SetMasterGain(gain);
            return Outcome{};
        });
    add("SetMixerChannel", R::untouched, 3,
        [this](std::string& w)
        {
            const int32_t channel = smallId();
            const float gain = anyFloat(), pan = anyFloat();
            const uint8_t mute = anyBool(), solo = anyBool();
            w += args(channel, gain, pan, mute, solo);
            lib.SetMixerChannel(channel, gain, pan, mute, solo);
            return Outcome{};
        });
    add("SetOutputDevice", R::untouched, 1,
        [this, result](std::string& w)
        {
            const char* name = chance(0.5) ? nullptr : anyName();
            w += args(name);
            return result(lib.SetOutputDevice(name));
        });
    add("SetSampleRate", R::failSetsSuccessLeaves, 1,
        [this, result](std::string& w)
        {
            static const std::vector<double> rates = {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0};
            const double rate = chance(0.6) ? pick(rates) : pick(hostile::doubles());
            w += args(rate);
            const int r = lib.SetSampleRate(rate);
            if (rate < 8000.0)
                expect(r == 0, w, "a rate below 8000 must be refused");
            if (r == 0)
                expect(std::string(lib.GetLastAudioEngineError()) == "Unsupported sample rate.", w,
                       "expected \"Unsupported sample rate.\"");
            return result(r);
        });
    add("SetTimelinePositionSamples", R::untouched, 3,
        [this](std::string& w)
        {
            const int64_t value = chance(0.5) ? static_cast<int64_t>(rng() % 400000) : anyInt64();
            w += args(value);
            lib.SetTimelinePositionSamples(value);
            // Negative requests are expected to end at 0.
            const int64_t expected = value > 0 ? value : 0;
            const int64_t now = position();
            // The callback goes on moving the position between the set and the read, so an exact
            // match cannot be asked for. The margin is 16 blocks of 8192, or 131072 samples: after
            // a request for 1000, a reading of 1512 passes and 999 does not.
            const int64_t slack = 16 * 8192;
            const bool near = now >= expected && (now - expected <= slack || expected > INT64_MAX - slack);
            expect(near, w, "position reads " + std::to_string(now));
            Outcome o;
            o.positionChanged = true;
            return o;
        });
    add("SetTrackMute", R::untouched, 3,
        [this](std::string& w)
        {
            const int32_t track = trackId();
            // Mostly unmuted, so that the tracks go on producing sound for the callback to mix
            // instead of ending up silent one by one.
            const uint8_t mute = chance(0.7) ? 0 : anyBool();
            w += args(track, mute);
            lib.SetTrackMute(track, mute);
            return Outcome{};
        });
    add("SetTrackPan", R::untouched, 3,
        [this](std::string& w)
        {
            const int32_t track = trackId();
            const float pan = anyFloat();
            w += args(track, pan);
            lib.SetTrackPan(track, pan);
            return Outcome{};
        });
    add("SetTrackSolo", R::untouched, 2,
        [this](std::string& w)
        {
            const int32_t track = trackId();
            const uint8_t solo = chance(0.7) ? 0 : anyBool();
            w += args(track, solo);
            lib.SetTrackSolo(track, solo);
            // Any non-zero byte counts as on, not just 1.
            if (solo != 0)
                soloed.insert(track);
            else
                soloed.erase(track);
            return Outcome{};
        });
    add("SetTrackVolume", R::untouched, 3,
        [this](std::string& w)
        {
            const int32_t track = trackId();
            const float volume = anyFloat();
            w += args(track, volume);
            lib.SetTrackVolume(track, volume);
            return Outcome{};
        });
    add("SetVST3Parameter", R::failSetsSuccessClears, 3,
        [this, result](std::string& w)
        {
            const int32_t slot = smallId(), index = chance(0.5) ? static_cast<int32_t>(rng() % 4) : anyInt();
            const float value = anyFloat();
            w += args(slot, index, value);
            return result(lib.SetVST3Parameter(slot, index, value));
        });
    add("ShutdownAudioEngine", R::untouched, 1,
        [this](std::string&)
        {
            lib.ShutdownAudioEngine();
            initialized = false;
            // The engine is expected to forget its clips on shutdown, so a later RemoveAudioClip
            // must return 0. The model keeps tempo, transport state and solos, which are expected
            // to survive.
            clips.clear();
            Outcome o;
            // The position after a shutdown has nothing to do with rendering, so the difference is
            // not counted as audio.
            o.positionChanged = true;
            return o;
        });
    add("StartAudio", R::failSetsSuccessLeaves, 2,
        [this, result](std::string& w)
        {
            const int r = lib.StartAudio();
            if (initialized)
                expect(r == 1, w, "must start once initialised");
            else
                expect(r == 0 &&
                           std::string(lib.GetLastAudioEngineError()) == "Audio engine is not initialized.",
                       w, "must fail before InitAudioEngine");
            return result(r);
        });
    add("StopAudio", R::untouched, 1,
        [this](std::string&)
        {
            // initialized stays true: the device is still open and StartAudio alone must be able
            // to resume.
            lib.StopAudio();
            return Outcome{};
        });
    add("StopTestTone", R::untouched, 2,
        [this](std::string&)
        {
            lib.StopTestTone();
            return Outcome{};
        });
    add("StopTransport", R::untouched, 1,
        [this](std::string&)
        {
            lib.StopTransport();
            // callOne() starts the transport again with a chance of one in ten before each later
            // call, so the stopped state lasts about ten calls.
            playing = false;
            return Outcome{};
        });
    add("UnloadVST3ForTrack", R::alwaysClears, 2,
        [this, result](std::string& w)
        {
            const int32_t track = trackId();
            w += args(track);
            return result(lib.UnloadVST3ForTrack(track));
        });

    // Built from exports in its own order, so a drawn index fits the entry it was weighted for.
    std::vector<int> weights;
    for (const auto& e : exports)
        weights.push_back(e.weight);
    weighted = std::discrete_distribution<size_t>(weights.begin(), weights.end());
}

// A given seed is read as a decimal number, and text that is no number gives 0. Without one the
// clock supplies it, and runStress() prints it so that the run can be repeated.
uint64_t seedFromEnvironment()
{
    const char* text = std::getenv("ORVANEL_STRESS_SEED");
    if (text != nullptr && *text != '\0')
        return std::strtoull(text, nullptr, 10);
    return static_cast<uint64_t>(Clock::now().time_since_epoch().count());
}

// One whole run on one driver. The environment is changed before the engine library is fetched and
// opens a device, since the changes have to be in place by then.
void runStress(const char* driver)
{
    // Editor windows stay out of this run: without a display the engine
    // refuses to make them, which is one more answer to check.
    unsetenv("DISPLAY");
    // The run on the virtual device keeps away from the JACK server the
    // other tests share: every InitAudioEngine lists the JACK devices, which
    // opens and closes a JACK client, and under that churn libjack's
    // jack_client_close was seen to deadlock for good.
    if (std::string(driver) == "Virtual")
    {
        // The process id gives a server name that no running server should have, so connecting
        // fails at once. The last argument replaces a value set by the caller's environment.
        setenv("JACK_DEFAULT_SERVER", ("orvanel-absent-" + std::to_string(getpid())).c_str(), 1);
        // Without this, libjack may start a server itself when it finds none under the name.
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    EngineLibrary& lib = engineLibrary();
    const uint64_t seed = seedFromEnvironment();
    std::printf("[stress %s] seed %llu (ORVANEL_STRESS_SEED repeats it)\n", driver,
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    Stress stress(lib, driver, seed);
    stress.setUp();
    // An ASSERT inside setUp() ends only that method, so its failure has to be looked for here
    // before the random calls begin.
    if (testing::Test::HasFatalFailure())
        return;
    stress.run(envSeconds("ORVANEL_STRESS_SECONDS", 3.0));
    // Printed before the closing checks, so that the figures are in the log even if one of those
    // fails.
    stress.report(driver);
    EXPECT_GT(stress.blockCount(), 0);
    stress.checkStillSounding();
}

bool jackServerRuns()
{
    // jack_lsp succeeds only when it can reach a server. If the tool is not installed, the shell
    // returns a non-zero status as well, and the JACK test is skipped.
    return std::system("jack_lsp >/dev/null 2>&1") == 0;
}
} // namespace

TEST(Stress, EveryExportWithHostileArgumentsWhileTheVirtualDeviceRenders)
{
    runStress("Virtual");
}

TEST(Stress, EveryExportWithHostileArgumentsWhileJackRenders)
{
    // Without a server there is no JACK device to open, so the test is marked as skipped instead
    // of failing in setUp().
    if (!jackServerRuns())
        GTEST_SKIP() << "no JACK server runs (tools/test-services.sh starts one)";
    runStress("JACK");
}
