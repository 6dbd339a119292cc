/*
 * Checks a polyphonic sampler with GoogleTest in two ways: against fixed numbers for pitch, voice
 * stealing, release, mixing and track records, and against a slow model that is fed the same
 * calls. The comparing tests send one pseudo-random stream of events to both, render equal spans,
 * compare the audio within 1e-6 and the final voice state exactly. Positions, release ramps and
 * steal counters carry over from one render to the next, so both sides must receive the same
 * events and span lengths in the same order. A note needs a sample installed on its track first,
 * and the sampler's state is read back as a snapshot through stateOf.
 */
#include "render/sampler/NativeSampler.h"
#include "SampleBuffers.h"
#include "SamplerBlock.h"

#include "SamplerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace
{

// Fed in as velocity, volume and pan to pin down what limiting makes of it: the upper bound, not
// the lower one and not NaN.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// The sampler's rules written out sample by sample, as plainly as possible,
// to hold the optimised render loop against.
struct ReferenceSampler
{
    // A default-constructed Voice is the free state. Assigning Voice{} therefore ends a note,
    // drops its hold on the sample and resets position and ramp in one step.
    struct Voice
    {
        bool active = false;
        bool releasing = false;
        int32_t note = -1;
        // Position counts in frames of the sample and increment is the number of frames advanced
        // per output sample. Both are double because the fraction must stay exact enough over long
        // notes.
        double position = 0.0;
        double increment = 1.0;
        float velocity = 0.0f;
        float releaseStartLevel = 0.0f;
        // Counts rendered samples, not time, so a ramp stands still whenever the track is not
        // rendered.
        int32_t releaseRemaining = 0;
        int32_t releaseTotal = 0;
        SampleBufferPtr sample;
    };
    // The defaults (root key 60, volume 1, centre pan) matter: the comparing tests set only the
    // sample and the settings they change, and rely on the sampler starting from the same values.
    struct Track
    {
        int32_t rootKey = 60;
        float volume = 1.0f;
        float pan = 0.0f;
        bool mute = false;
        bool solo = false;
        SampleBufferPtr sample;
        Voice voices[64];
        // Grows only when a note finds no free voice, so it counts steals rather than notes.
        uint64_t stealCounter = 0;
    };
    std::map<int32_t, Track> tracks;
    // Each buffer's channels as floats, converted once (the model reads them
    // for every call); the entry holds the buffer, so no other buffer can
    // take its address.
    struct FloatChannels
    {
        SampleBufferPtr buffer;
        std::vector<float> left, right;
    };
    std::map<const OrvanelSampleBuffer*, FloatChannels> channels;

    // Converts on first use and finds the entry afterwards. References into a std::map survive
    // later insertions, so a caller may hold one while other buffers are added.
    const FloatChannels& channelsOf(const SampleBufferPtr& buffer)
    {
        auto found = channels.find(buffer.get());
        if (found == channels.end())
            found = channels.emplace(buffer.get(), FloatChannels{buffer, leftOf(*buffer), rightOf(*buffer)})
                        .first;
        return found->second;
    }

    // The order of the comparisons decides the NaN case. With v NaN, v < hi is false, so u becomes
    // hi, and limit(NaN, -1, 1) gives 1. Swapping the operands or testing lo first could change
    // that result.
    static float limit(float v, float lo, float hi)
    {
        const float u = v < hi ? v : hi;
        return u > lo ? u : lo;
    }

    // Takes the lowest free voice, or steals one when all 64 are active. A track without a valid
    // sample ignores the note and leaves its voices and steal counter alone.
    void noteOn(int32_t trackId, int32_t note, float velocity, double rate)
    {
        Track& t = tracks[trackId];
        if (!t.sample || !t.sample->isValid())
            return;
        Voice* v = nullptr;
        for (auto& c : t.voices)
            if (!c.active)
            {
                v = &c;
                break;
            }
        // Stealing walks round the voices by counter, whatever their age, level or release state:
        // the first steal takes voice 0, the 64th voice 63, the 65th voice 0 again.
        if (v == nullptr)
            v = &t.voices[t.stealCounter++ % 64];
        *v = Voice{};
        // The voice keeps its own reference to the sample, so a sample set on the track later does
        // not change what this note reads.
        v->active = true;
        v->note = note;
        v->sample = t.sample;
        v->velocity = limit(velocity, 0.0f, 1.0f);
        // Twelve semitones double the speed, and the two rates convert between sample and device
        // time. Root 60, note 72 and equal rates give 2; a 22050 Hz sample at its root on a 44100
        // Hz device gives 0.5.
        v->increment = (double)t.sample->sampleRate * std::pow(2.0, (double)(note - t.rootKey) / 12.0) / rate;
    }

    // Looks the track up with find, so a note-off for an unknown track creates no entry. It starts
    // a ramp on every held voice of that note, since a repeated key occupies several voices.
    void noteOff(int32_t trackId, int32_t note, double rate)
    {
        auto it = tracks.find(trackId);
        if (it == tracks.end())
            return;
        // The 30 ms length is truncated to whole samples: 22050 * 0.03 = 661.5 becomes 661.
        const int32_t n = (int32_t)(rate * 0.03);
        for (auto& v : it->second.voices)
            if (v.active && v.note == note && !v.releasing)
            {
                // Voices already releasing were skipped above; restarting them would jump the
                // level back up to the full velocity.
                v.releaseStartLevel = v.velocity;
                v.releasing = true;
                v.releaseTotal = n;
                v.releaseRemaining = n;
            }
    }

    // Adds to whatever the outputs already hold and never clears them. Channels past the second
    // are left alone, and a null channel gets nothing though its voices still advance.
    void render(float* const* outputs, int numChannels, int numSamples)
    {
        // Solo has to be known for the whole set before the first track is rendered, because a
        // later track can silence an earlier one. Tracks without a sample count too.
        bool anySolo = false;
        for (auto& e : tracks)
            anySolo = anySolo || e.second.solo;
        for (auto& e : tracks)
        {
            Track& t = e.second;
            // Skipping the track here leaves positions and ramps where they are, so its voices
            // freeze instead of running on silently.
            if (t.mute || (anySolo && !t.solo))
                continue;
            // Each track sums its voices on its own, then joins the outputs in
            // track order.
            std::vector<std::vector<float>> own(static_cast<size_t>(numChannels),
                                                std::vector<float>(static_cast<size_t>(numSamples), 0.0f));
            // Null outputs stay null in the track's own list, so renderTrack skips those writes as
            // it would with the caller's pointers.
            std::vector<float*> trackOutputs(static_cast<size_t>(numChannels), nullptr);
            for (int c = 0; c < numChannels; ++c)
                if (outputs[c] != nullptr)
                    trackOutputs[static_cast<size_t>(c)] = own[static_cast<size_t>(c)].data();
            renderTrack(t, trackOutputs.data(), numChannels, numSamples);
            // Float addition depends on grouping, so adding the finished track sum can differ in
            // the last bits from adding voices straight into the output.
            for (int c = 0; c < numChannels && c < 2; ++c)
                if (outputs[c] != nullptr)
                    for (int i = 0; i < numSamples; ++i)
                        outputs[c][i] += own[static_cast<size_t>(c)][static_cast<size_t>(i)];
        }
    }

    // Renders voice after voice, and within a voice in a fixed order per sample: end check,
    // release check, read, write, advance. A voice that ends leaves the rest of its span
    // untouched.
    void renderTrack(Track& t, float* const* outputs, int numChannels, int numSamples)
    {
        {
            const float vol = limit(t.volume, 0.0f, 2.0f);
            const float p = limit(t.pan, -1.0f, 1.0f);
            // A balance law: panning only lowers the opposite side and the centre leaves both at
            // 1. Pan 0.5 gives gains 0.5 and 1; pan -0.25 gives 1 and 0.75.
            const float gl = p > 0 ? 1 - p : 1;
            const float gr = p < 0 ? 1 + p : 1;
            for (auto& v : t.voices)
            {
                if (!v.active || !v.sample || !v.sample->isValid())
                    continue;
                // These references point into the channels map, not into the voice, so they stay
                // valid when the voice drops its sample inside the loop.
                const auto& L = channelsOf(v.sample).left;
                const auto& R = channelsOf(v.sample).right;
                // Playback stops at the last frame, since interpolation needs a right neighbour.
                // Five frames give an end of 4, so frames 0 to 3 sound at increment 1; a single
                // frame gives 0 and never sounds.
                const double endPosition = (double)((int32_t)L.size() - 1);
                for (int i = 0; i < numSamples; ++i)
                {
                    // Checked before reading, so a voice that reaches the end on the last sample
                    // of one span is still active then and is freed at the start of the next
                    // rendered span.
                    if (v.position >= endPosition)
                    {
                        v = Voice{};
                        break;
                    }
                    float env = v.velocity;
                    if (v.releasing)
                    {
                        // The voice is freed on the sample after the ramp's last step, not on that
                        // step itself, so it can remain active with zero samples remaining between
                        // two renders.
                        if (v.releaseRemaining <= 0)
                        {
                            v = Voice{};
                            break;
                        }
                        // The level is taken before the countdown, so the first released sample
                        // has the full level. With a total of 1323 the factors run 1323/1323,
                        // 1322/1323 and so on to 1/1323.
                        env = (float)v.releaseRemaining / (float)std::max(v.releaseTotal, 1) *
                              v.releaseStartLevel;
                        v.releaseRemaining -= 1;
                    }
                    // The whole part picks the frame and the rest weights its neighbour: position
                    // 2.25 reads three quarters of frame 2 and one quarter of frame 3.
                    const int32_t k = (int32_t)v.position;
                    const float frac = (float)(v.position - k);
                    auto read = [&](const std::vector<float>& c)
                    {
                        if (k < 0 || k >= (int32_t)c.size())
                            return 0.0f;
                        float s = c[k];
                        if (k + 1 < (int32_t)c.size())
                            s = frac * (c[k + 1] - s) + s;
                        return s;
                    };
                    const float l = read(L) * env * vol * gl;
                    const float r = read(R) * env * vol * gr;
                    // A mono device gets the mean of both sides after volume and pan, so panning
                    // still changes its level.
                    if (numChannels == 1)
                    {
                        if (outputs[0])
                            outputs[0][i] = (r + l) * 0.5f + outputs[0][i];
                    }
                    else
                    {
                        if (outputs[0])
                            outputs[0][i] += l;
                        if (outputs[1])
                            outputs[1][i] += r;
                    }
                    // One addition per sample, also when nothing was written. Tests compare
                    // positions for exact equality, so the rounding of this repeated sum is part
                    // of the rule.
                    v.position += v.increment;
                }
            }
        }
    }
};

// Uses EXPECT because GoogleTest's fatal ASSERT macros cannot be used in a function that returns a
// value. If the track is missing, the test is marked failed but the caller goes on with a default
// state.
NativeSampler::TrackState stateOf(const NativeSampler& sampler, int32_t trackId)
{
    NativeSampler::TrackState state;
    EXPECT_TRUE(sampler.getTrackState(trackId, state)) << "track " << trackId;
    return state;
}

} // namespace

// Expected value: sample rate * 2^((note - root) / 12 + cents / 1200) / device rate. In the second
// row an octave down from 48000 Hz on a 44100 Hz device gives about 0.544.
TEST(NativeSamplerPitch, IncrementFollowsNoteRootKeyAndBothRates)
{
    struct Row
    {
        int32_t rootKey, note, sampleRate;
        double deviceRate, expected;
        double correctionCents = 0.0; // the sample's own tuning (SoundFont pitch correction)
    };
    const Row rows[] = {
        {60, 72, 44100, 44100.0, 2.0},
        {60, 48, 48000, 44100.0, 48000.0 * 0.5 / 44100.0},
        {60, 60, 22050, 44100.0, 0.5},
        {0, 127, 44100, 44100.0, std::pow(2.0, 127.0 / 12.0)},
        {64, 57, 44100, 48000.0, 44100.0 * std::pow(2.0, -7.0 / 12.0) / 48000.0},
        {60, 60, 44100, 44100.0, std::pow(2.0, 43.0 / 1200.0), 43.0},
        {60, 72, 44100, 44100.0, 2.0 * std::pow(2.0, -50.0 / 1200.0), -50.0},
    };
    for (const Row& row : rows)
    {
        NativeSampler sampler;
        sampler.installSample(1, makeConstantBuffer(0.5f, 100, row.sampleRate), row.rootKey,
                              row.correctionCents);
        sampler.noteOn(1, row.note, 1.0f, row.deviceRate);
        const auto state = stateOf(sampler, 1);
        EXPECT_TRUE(state.voices[0].active);
        // Compared within a few units in the last place, because the factors may be multiplied in
        // another order than in the table.
        EXPECT_DOUBLE_EQ(state.voices[0].increment, row.expected) << row.rootKey << " " << row.note;
        EXPECT_EQ(state.voices[0].position, 0.0);
    }
}

TEST(NativeSamplerPitch, VelocityIsLimited)
{
    // In range, above, below and NaN; the NaN row must come out as full velocity, in line with
    // limit in the model.
    const std::pair<float, float> rows[] = {{0.25f, 0.25f}, {1.5f, 1.0f}, {-0.5f, 0.0f}, {notANumber, 1.0f}};
    for (const auto& row : rows)
    {
        NativeSampler sampler;
        sampler.installSample(1, makeConstantBuffer(0.5f, 100, 44100), 60);
        sampler.noteOn(1, 60, row.first, 44100.0);
        EXPECT_EQ(stateOf(sampler, 1).voices[0].velocity, row.second);
    }
}

TEST(NativeSamplerVoices, SixtyFifthAndSixtySixthNotesStealVoicesZeroAndOne)
{
    NativeSampler sampler;
    // Long enough that no voice reaches its end during the ten rendered frames; a freed voice
    // would be reused and the steals below would not happen.
    sampler.installSample(1, makeConstantBuffer(0.5f, 100000, 44100), 60);
    for (int note = 0; note < 64; ++note)
        sampler.noteOn(1, note, 1.0f, 44100.0);
    Outputs out(2, 10);
    // Moves the voices off position 0, so that finding 0 after a steal proves the note restarted.
    renderSampler(sampler, out.get(), 2, 10);
    sampler.noteOff(1, 0, 44100.0); // a releasing voice is taken all the same

    auto before = stateOf(sampler, 1);
    // Voices are handed out from the lowest free index, so note and voice number agree here. The
    // checks on voices 0 to 2 below build on this.
    for (int v = 0; v < 64; ++v)
        ASSERT_EQ(before.voices[v].note, v);
    EXPECT_TRUE(before.voices[0].releasing);

    sampler.noteOn(1, 100, 0.7f, 44100.0);
    sampler.noteOn(1, 101, 0.7f, 44100.0);
    const auto after = stateOf(sampler, 1);
    EXPECT_EQ(after.stealCounter, 2u);
    for (int v = 0; v < 2; ++v)
    {
        EXPECT_EQ(after.voices[v].note, 100 + v);
        EXPECT_TRUE(after.voices[v].active);
        EXPECT_FALSE(after.voices[v].releasing); // cut off, no fade
        EXPECT_EQ(after.voices[v].position, 0.0);
        EXPECT_EQ(after.voices[v].velocity, 0.7f);
    }
    EXPECT_EQ(after.voices[2].note, 2);
    // The neighbour next in line must be untouched by the two steals: same note, same position.
    EXPECT_EQ(after.voices[2].position, before.voices[2].position);

    // The walk goes on over all 64 voices and wraps.
    for (int i = 0; i < 63; ++i)
        sampler.noteOn(1, 110, 1.0f, 44100.0);
    // The counter stood at 2, so 63 more steals take voices 2 to 63 and then voice 0. It ends at
    // 65 with voice 1 the only one still holding its earlier note.
    const auto wrapped = stateOf(sampler, 1);
    EXPECT_EQ(wrapped.stealCounter, 65u);
    EXPECT_EQ(wrapped.voices[0].note, 110);
    EXPECT_EQ(wrapped.voices[1].note, 101);
}

// The same key played twice takes two voices, and each fades from its own velocity rather than
// from a shared level.
TEST(NativeSamplerVoices, RepeatedKeyStacksAndOneNoteOffReleasesBoth)
{
    NativeSampler sampler;
    sampler.installSample(1, makeConstantBuffer(0.5f, 10000, 44100), 60);
    sampler.noteOn(1, 60, 1.0f, 44100.0);
    sampler.noteOn(1, 60, 0.5f, 44100.0);
    sampler.noteOff(1, 60, 44100.0);
    const auto state = stateOf(sampler, 1);
    EXPECT_TRUE(state.voices[0].releasing);
    EXPECT_TRUE(state.voices[1].releasing);
    EXPECT_EQ(state.voices[1].releaseStartLevel, 0.5f);
}

TEST(NativeSamplerVoices, ReleaseIsALinearRampOfThirtyMilliseconds)
{
    // Device rates with their ramp lengths in samples. The 22050 Hz row fixes truncation: 661.5
    // must become 661, not 662.
    const std::pair<double, int32_t> rates[] = {{44100.0, 1323}, {48000.0, 1440}, {22050.0, 661}};
    for (const auto& rate : rates)
    {
        NativeSampler sampler;
        // A constant 1.0 makes the output equal to the envelope, and the length keeps the sample's
        // end away from the ramp, even at the increment of 2 that the 22050 Hz row produces.
        sampler.installSample(1, makeConstantBuffer(1.0f, 200000, 44100), 60);
        sampler.noteOn(1, 60, 0.8f, rate.first);
        Outputs held(2, 4);
        renderSampler(sampler, held.get(), 2, 4);
        EXPECT_EQ(held.data[0][3], 0.8f);
        sampler.noteOff(1, 60, rate.first);
        sampler.noteOff(1, 60, rate.first); // already releasing: keeps its ramp
        const int32_t n = rate.second;
        EXPECT_EQ(stateOf(sampler, 1).voices[0].releaseTotal, n);

        // Rendered in uneven spans to cross span edges inside the ramp.
        Outputs out(2, n + 10);
        int done = 0;
        // The last span is larger than any remainder, so std::min cuts it to what is left. For n =
        // 661 the spans are 1, 300, 77 and 293, together 671.
        for (int span : {1, 300, 77, 5000})
        {
            const int count = std::min(span, n + 10 - done);
            float* ptrs[2] = {out.data[0].data() + done, out.data[1].data() + done};
            renderSampler(sampler, ptrs, 2, count);
            done += count;
        }
        EXPECT_EQ(out.data[0][0], 0.8f) << "first released sample at the held level";
        // Exact comparison, so the order of operations counts: divide first, then multiply by the
        // held level. For n = 1323 the last audible sample is 1/1323 of 0.8.
        for (int j = 0; j < n; ++j)
            ASSERT_EQ(out.data[0][j], (float)(n - j) / (float)n * 0.8f) << j;
        for (int j = n; j < n + 10; ++j)
            ASSERT_EQ(out.data[0][j], 0.0f) << j;
        // The ten extra samples matter: the voice is only freed by a sample rendered after the
        // ramp has run out.
        EXPECT_FALSE(stateOf(sampler, 1).voices[0].active);
    }
}

// Checks both the limited value that is stored and the gain that is heard.
TEST(NativeSamplerMix, VolumeAndPanAreLimitedAndFollowTheBalanceLaw)
{
    struct Row
    {
        // What is passed in, what must be stored, and what must be heard on the two sides. In the
        // last row 0.5 * 0.5 = 0.25 on the left, and pan -0.25 takes the right to 0.25 * 0.75 =
        // 0.1875.
        float volume, pan, storedVolume, storedPan, left, right;
    };
    // A constant 0.5 sample at velocity 1.
    const Row rows[] = {
        {1.0f, 0.0f, 1.0f, 0.0f, 0.5f, 0.5f},       {3.0f, 0.0f, 2.0f, 0.0f, 1.0f, 1.0f},
        {notANumber, 0.0f, 2.0f, 0.0f, 1.0f, 1.0f}, {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {1.0f, -2.0f, 1.0f, -1.0f, 0.5f, 0.0f},     {1.0f, 0.5f, 1.0f, 0.5f, 0.25f, 0.5f},
        {1.0f, notANumber, 1.0f, 1.0f, 0.0f, 0.5f}, {0.5f, -0.25f, 0.5f, -0.25f, 0.25f, 0.1875f},
    };
    for (const Row& row : rows)
    {
        NativeSampler sampler;
        // Set before a sample exists, so this also shows that a setting creates the track's record
        // and that installing a sample keeps it.
        sampler.setTrackVolume(1, row.volume);
        sampler.setTrackPan(1, row.pan);
        const auto state = stateOf(sampler, 1);
        EXPECT_EQ(state.volume, row.storedVolume);
        EXPECT_EQ(state.pan, row.storedPan);
        sampler.installSample(1, makeConstantBuffer(0.5f, 100, 44100), 60);
        sampler.noteOn(1, 60, 1.0f, 44100.0);
        Outputs out(2, 8);
        renderSampler(sampler, out.get(), 2, 8);
        EXPECT_FLOAT_EQ(out.data[0][7], row.left) << row.volume << " " << row.pan;
        EXPECT_FLOAT_EQ(out.data[1][7], row.right) << row.volume << " " << row.pan;
    }
}

TEST(NativeSamplerMix, SoloOnATrackWithoutSampleSilencesEveryOtherTrack)
{
    NativeSampler sampler;
    sampler.installSample(1, makeConstantBuffer(0.5f, 1000, 44100), 60);
    sampler.installSample(2, makeConstantBuffer(0.25f, 1000, 44100), 60);
    sampler.noteOn(1, 60, 1.0f, 44100.0);
    sampler.noteOn(2, 60, 1.0f, 44100.0);

    sampler.setTrackSolo(9, true); // no sample: silent, but counts
    Outputs silent(2, 16);
    renderSampler(sampler, silent.get(), 2, 16);
    EXPECT_EQ(silent.data[0][15], 0.0f);

    // Track 9 is still soloed here; two solos together let both through, and only track 2 has
    // anything to play.
    sampler.setTrackSolo(2, true);
    Outputs onlyTwo(2, 16);
    renderSampler(sampler, onlyTwo.get(), 2, 16);
    EXPECT_EQ(onlyTwo.data[0][15], 0.25f);

    sampler.setTrackSolo(9, false);
    sampler.setTrackSolo(2, false);
    Outputs both(2, 16);
    renderSampler(sampler, both.get(), 2, 16);
    // With no solo left both tracks sound again: 0.5 + 0.25. Track 1 was frozen meanwhile, not
    // ended.
    EXPECT_EQ(both.data[0][15], 0.75f);
}

TEST(NativeSamplerMix, MuteFreezesVoicesAndUnmutingContinuesThem)
{
    // The same notes with and without a muted stretch in the middle: after
    // unmuting, the muted sampler plays what the other played right after
    // the point where the mute began, ramp included.
    auto wave = makeWave(20000, 3);
    NativeSampler muted, plain;
    for (NativeSampler* s : {&muted, &plain})
    {
        // One voice will be caught 200 samples into its 1323-sample release and one while held, so
        // the mute has to freeze a ramp as well as a position.
        s->installSample(1, makeMonoBuffer(wave, 44100), 60);
        s->noteOn(1, 67, 0.9f, 44100.0);
        s->noteOn(1, 55, 0.6f, 44100.0);
        Outputs warm(2, 500);
        renderSampler(*s, warm.get(), 2, 500);
        s->noteOff(1, 67, 44100.0);
        Outputs more(2, 200);
        renderSampler(*s, more.get(), 2, 200);
    }
    muted.setTrackMute(1, true);
    const auto frozen = stateOf(muted, 1);
    // Longer than what remains of the ramp; if the voice ran on while muted, its release would be
    // over by the time of unmuting.
    Outputs during(2, 3000);
    renderSampler(muted, during.get(), 2, 3000);
    for (float v : during.data[0])
        ASSERT_EQ(v, 0.0f);
    const auto still = stateOf(muted, 1);
    for (int v = 0; v < 2; ++v)
    {
        EXPECT_EQ(still.voices[v].position, frozen.voices[v].position);
        EXPECT_EQ(still.voices[v].releaseRemaining, frozen.voices[v].releaseRemaining);
    }
    muted.setTrackMute(1, false);
    Outputs a(2, 2000), b(2, 2000);
    renderSampler(muted, a.get(), 2, 2000);
    renderSampler(plain, b.get(), 2, 2000);
    // Bit for bit equal, since both samplers continue from the same state and render the same
    // span.
    EXPECT_EQ(a.data, b.data);
}

TEST(NativeSamplerMix, MonoDeviceAddsTheAverageOfBothSides)
{
    NativeSampler sampler;
    sampler.installSample(1, makeBuffer(std::vector<float>(100, 0.8f), std::vector<float>(100, 0.2f), 44100),
                          60);
    sampler.setTrackPan(1, 0.5f); // left gain 0.5, right gain 1
    sampler.noteOn(1, 60, 1.0f, 44100.0);
    // The prefilled 0.125 shows that rendering adds instead of overwriting. Left is 0.8 * 0.5 =
    // 0.4 and right 0.2, so the mean 0.3 makes 0.425.
    Outputs out(1, 4, 0.125f);
    renderSampler(sampler, out.get(), 1, 4);
    EXPECT_FLOAT_EQ(out.data[0][3], 0.125f + (0.2f + 0.4f) * 0.5f);
}

TEST(NativeSamplerMix, NullChannelsReceiveNothingAndChannelsBeyondTheSecondAreNotTouched)
{
    NativeSampler sampler;
    sampler.installSample(1, makeConstantBuffer(0.5f, 1000, 44100), 60);
    sampler.noteOn(1, 60, 1.0f, 44100.0);
    // The fill of 7 makes a stray write visible: channel 1 must gain 0.5 and channels 2 and 3 must
    // keep 7.
    Outputs out(4, 8, 7.0f);
    float* ptrs[4] = {nullptr, out.data[1].data(), out.data[2].data(), out.data[3].data()};
    renderSampler(sampler, ptrs, 4, 8);
    EXPECT_EQ(out.data[1][0], 7.5f);
    EXPECT_EQ(out.data[2][0], 7.0f);
    EXPECT_EQ(out.data[3][7], 7.0f);
    float* none[2] = {nullptr, nullptr};
    renderSampler(sampler, none, 2, 8); // voices still advance
    EXPECT_EQ(stateOf(sampler, 1).voices[0].position, 16.0);
    // A null channel list, zero channels and zero samples must do nothing at all. The position
    // therefore stays at 16, the sum of the two earlier renders of 8.
    renderSampler(sampler, nullptr, 2, 8);
    renderSampler(sampler, out.get(), 0, 8);
    renderSampler(sampler, out.get(), 2, 0);
    EXPECT_EQ(stateOf(sampler, 1).voices[0].position, 16.0);
}

TEST(NativeSamplerVoices, SampleEndFreesTheVoiceAndOneFrameNeverSounds)
{
    NativeSampler sampler;
    sampler.installSample(1, makeConstantBuffer(0.5f, 1, 44100), 60);
    sampler.noteOn(1, 60, 1.0f, 44100.0);
    Outputs out(2, 4);
    renderSampler(sampler, out.get(), 2, 4);
    // One frame puts the end at position 0, so the voice ends before its first sample.
    EXPECT_EQ(out.data[0][0], 0.0f);
    EXPECT_FALSE(stateOf(sampler, 1).voices[0].active);

    // Five frames at increment 1: positions 0..3 sound, position 4 ends it.
    sampler.installSample(1, makeMonoBuffer({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 44100), 60);
    sampler.noteOn(1, 60, 1.0f, 44100.0);
    Outputs five(2, 6);
    renderSampler(sampler, five.get(), 2, 6);
    // Increment 1 reads whole positions, so interpolation adds nothing and the frames come out
    // exactly. The fifth frame only marks the end and is not heard.
    EXPECT_EQ(five.data[0], (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.0f}));
    EXPECT_FALSE(stateOf(sampler, 1).voices[0].active);
}

TEST(NativeSamplerRecords, CreationClearingAndInstallationFollowTheirRules)
{
    NativeSampler sampler;
    // Releasing or clearing an unknown track must not create a record for it.
    sampler.noteOff(5, 60, 44100.0);
    sampler.clearTrack(6);
    EXPECT_EQ(sampler.getNumTracks(), 0u);

    sampler.noteOn(7, 60, 1.0f, 44100.0); // no record: a note makes none
    EXPECT_EQ(sampler.getNumTracks(), 0u);
    NativeSampler::TrackRecord record = NativeSampler::makeTrackRecord();
    sampler.adoptTrack(7, record);
    // An emptied handle means the sampler took the record over; a handle that is still filled
    // leaves the caller owning it.
    EXPECT_TRUE(record.empty());
    NativeSampler::TrackRecord second = NativeSampler::makeTrackRecord();
    sampler.adoptTrack(7, second); // an existing record stays; the new one is left over
    EXPECT_FALSE(second.empty());
    auto fresh = stateOf(sampler, 7);
    EXPECT_EQ(fresh.rootKey, 60);
    EXPECT_EQ(fresh.volume, 1.0f);
    EXPECT_EQ(fresh.pan, 0.0f);
    EXPECT_FALSE(fresh.mute || fresh.solo || fresh.voices[0].active);
    EXPECT_EQ(fresh.sample, nullptr);

    sampler.createTrack(8);
    sampler.setTrackVolume(8, 0.5f);
    sampler.createTrack(8); // an existing record is left as it is
    EXPECT_EQ(stateOf(sampler, 8).volume, 0.5f);

    // Installation keeps the settings and the steal counter, frees voices.
    sampler.setTrackPan(8, -0.5f);
    sampler.setTrackMute(8, true);
    sampler.installSample(8, makeConstantBuffer(0.5f, 1000, 44100), 64);
    // One note more than there are voices gives exactly one steal, which makes the counter's
    // survival through installing and clearing visible as 1.
    for (int i = 0; i < 65; ++i)
        sampler.noteOn(8, 60, 1.0f, 44100.0);
    sampler.installSample(8, makeConstantBuffer(0.5f, 1000, 44100), 70);
    auto installed = stateOf(sampler, 8);
    EXPECT_EQ(installed.rootKey, 70);
    EXPECT_EQ(installed.volume, 0.5f);
    EXPECT_EQ(installed.pan, -0.5f);
    EXPECT_TRUE(installed.mute);
    EXPECT_EQ(installed.stealCounter, 1u);
    for (const auto& v : installed.voices)
        ASSERT_FALSE(v.active);

    // Clearing drops the sample and frees the voices, settings stay.
    sampler.setTrackMute(8, false);
    sampler.noteOn(8, 60, 1.0f, 44100.0);
    sampler.clearTrack(8);
    auto cleared = stateOf(sampler, 8);
    EXPECT_EQ(cleared.sample, nullptr);
    EXPECT_FALSE(cleared.voices[0].active);
    // The root key also outlives the sample it was installed with.
    EXPECT_EQ(cleared.rootKey, 70);
    EXPECT_EQ(cleared.volume, 0.5f);
    EXPECT_EQ(cleared.stealCounter, 1u);

    // All voices off keeps the sample.
    sampler.installSample(8, makeConstantBuffer(0.5f, 1000, 44100), 60);
    sampler.noteOn(8, 60, 1.0f, 44100.0);
    sampler.allVoicesOff();
    auto off = stateOf(sampler, 8);
    EXPECT_NE(off.sample, nullptr);
    EXPECT_FALSE(off.voices[0].active);
    // A freed voice must let go of its buffer as well, although the track keeps its own reference.
    EXPECT_EQ(off.voices[0].sample, nullptr);
    // Tracks 7 and 8 only; the ignored calls for 5 and 6 at the start left nothing behind.
    EXPECT_EQ(sampler.getNumTracks(), 2u);
}

// Many tracks, notes, releases, steals, mutes and solos over uneven spans;
// the optimised loop must agree with the per-sample rules throughout.
TEST(NativeSamplerRender, MatchesThePerSampleRulesOverALongRun)
{
    struct Layout
    {
        int channels;
        bool nullLeft;
    };
    // Stereo, mono, stereo with a null left channel, and three channels, of which the third must
    // stay as filled.
    for (const Layout layout : {Layout{2, false}, Layout{1, false}, Layout{2, true}, Layout{3, false}})
    {
        NativeSampler sampler;
        ReferenceSampler reference;
        auto a = makeBuffer(makeWave(5000, 1), makeWave(5000, 2), 48000);
        auto b = makeMonoBuffer(makeWave(300, 3), 22050);
        auto c = makeBuffer(makeWave(70000, 4), makeWave(70000, 5), 44100);
        // A negative id is included because the tracks are summed in key order, which puts -3
        // before 1 and 2.
        const std::pair<int32_t, SampleBufferPtr> installs[] = {{1, a}, {2, b}, {-3, c}};
        for (const auto& install : installs)
        {
            sampler.installSample(install.first, install.second, 60);
            // The model has no install step. Its default root key of 60 matches the one given to
            // the sampler above, so setting the sample is enough.
            reference.tracks[install.first].sample = install.second;
        }
        sampler.setTrackVolume(2, 1.7f);
        reference.tracks[2].volume = 1.7f;
        sampler.setTrackPan(2, -0.3f);
        reference.tracks[2].pan = -0.3f;
        sampler.setTrackPan(-3, 0.6f);
        reference.tracks[-3].pan = 0.6f;

        // A fixed seed makes the run repeatable, so a step number in a failure message leads back
        // to the same events.
        uint32_t rng = 99;
        auto next = [&](uint32_t range)
        {
            rng = rng * 1664525u + 1013904223u;
            // Unsigned arithmetic wraps at 32 bits by definition. The low eight bits are dropped
            // because in a generator of this kind they repeat after short periods.
            return (rng >> 8) % range;
        };
        const double rate = 44100.0;
        const int32_t trackIds[] = {1, 2, -3};
        size_t compared = 0;
        for (int step = 0; step < 3000; ++step)
        {
            const int32_t track = trackIds[next(3)];
            // Of 16 values, 0 to 5 start a note, 6 to 9 release one, 10 sets mute and 11 sets
            // solo. The remaining four only render, giving voices time to run on.
            const uint32_t action = next(16);
            if (action < 6)
            {
                const int32_t note = (int32_t)next(128);
                const float velocity = (float)next(1001) / 1000.0f;
                sampler.noteOn(track, note, velocity, rate);
                reference.noteOn(track, note, velocity, rate);
            }
            else if (action < 10)
            {
                const int32_t note = (int32_t)next(128);
                sampler.noteOff(track, note, rate);
                reference.noteOff(track, note, rate);
            }
            else if (action == 10)
            {
                const bool mute = next(2) == 1;
                sampler.setTrackMute(track, mute);
                reference.tracks[track].mute = mute;
            }
            else if (action == 11)
            {
                // Solo is switched on in one draw out of four, because a single solo silences the
                // other tracks.
                const bool solo = next(4) == 1;
                sampler.setTrackSolo(track, solo);
                reference.tracks[track].solo = solo;
            }
            const int span = 1 + (int)next(700);
            // A non-zero start value tells adding from overwriting.
            Outputs got(layout.channels, span, 0.01f), want(layout.channels, span, 0.01f);
            // Only the pointer is cleared, so the comparison of channel 0 below still runs and
            // checks that its data was left at the fill value.
            if (layout.nullLeft)
                got.pointers[0] = want.pointers[0] = nullptr;
            renderSampler(sampler, got.get(), layout.channels, span);
            reference.render(want.get(), layout.channels, span);
            for (int ch = 0; ch < layout.channels; ++ch)
                for (int i = 0; i < span; ++i)
                {
                    ASSERT_NEAR(got.data[ch][i], want.data[ch][i], 1e-6)
                        << "channels " << layout.channels << " step " << step << " ch " << ch << " i " << i;
                    ++compared;
                }
        }
        // Audio may differ by 1e-6, state may not: one differing position or countdown would put
        // later renders out of step. Unused voices are compared too, so ended ones must have been
        // reset to position 0.
        for (int32_t track : trackIds)
        {
            const auto state = stateOf(sampler, track);
            for (int v = 0; v < 64; ++v)
            {
                const auto& want = reference.tracks[track].voices[v];
                ASSERT_EQ(state.voices[v].active, want.active);
                ASSERT_EQ(state.voices[v].position, want.position);
                ASSERT_EQ(state.voices[v].releaseRemaining, want.releaseRemaining);
            }
            EXPECT_EQ(state.stealCounter, reference.tracks[track].stealCounter);
        }
        // Guards against a run that passes because it compared almost nothing.
        EXPECT_GT(compared, 100000u);
    }
}

// Random notes at random pitches (mostly the ratios of 0.25 to 2.5 that the
// eight-lane kernels take), velocities, releases, and track pans and volumes
// changed between spans, over samples long and short (a few frames, where
// the wide kernels must hand over to the plain loop before the end), on
// stereo and mono devices: every sample within 1e-6 of the per-sample rules.
TEST(NativeSamplerRender, RandomNotesPansAndReleasesMatchThePerSampleRules)
{
    for (const int channels : {2, 1})
    {
        NativeSampler sampler;
        ReferenceSampler reference;
        // The channel count goes into the seed, so the mono pass plays different events from the
        // stereo one.
        uint32_t rng = 2024u + static_cast<uint32_t>(channels);
        auto next = [&](uint32_t range)
        {
            rng = rng * 1664525u + 1013904223u;
            return (rng >> 8) % range;
        };
        auto unit = [&] { return static_cast<float>(next(1000001)) / 1000000.0f; };
        const int32_t trackIds[] = {0, 1, 2, 3};
        // With the rates below, the increments at the root are 1, about 0.92, about 0.46 and 2.
        // The samples of 17 and 40 frames can start and end within a single span.
        const size_t lengths[] = {20000, 17, 40, 3000};
        const int32_t rates[] = {48000, 44100, 22050, 96000};
        for (int t = 0; t < 4; ++t)
        {
            auto buffer = makeBuffer(makeWave(lengths[t], 10 + t), makeWave(lengths[t], 20 + t), rates[t]);
            sampler.installSample(trackIds[t], buffer, 60);
            reference.tracks[trackIds[t]].sample = buffer;
        }
        const double deviceRate = 48000.0;
        size_t compared = 0;
        for (int step = 0; step < 1500; ++step)
        {
            const int32_t track = trackIds[next(4)];
            const uint32_t action = next(10);
            // Half of the draws start notes, three in ten release and two in ten change pan and
            // volume, so voices pile up on the tracks with long samples.
            if (action < 5)
            {
                // Around the root mostly; now and then anywhere on the keyboard.
                const int32_t note =
                    next(8) == 0 ? static_cast<int32_t>(next(128)) : 36 + static_cast<int32_t>(next(40));
                const float velocity = unit();
                sampler.noteOn(track, note, velocity, deviceRate);
                reference.noteOn(track, note, velocity, deviceRate);
            }
            else if (action < 8)
            {
                // Drawn from the usual range of 36 to 75 only; a note started outside it runs
                // until its sample ends or its voice is stolen.
                const int32_t note = 36 + static_cast<int32_t>(next(40));
                sampler.noteOff(track, note, deviceRate);
                reference.noteOff(track, note, deviceRate);
            }
            else
            {
                // Pan runs from -1.2 to 1.2 and volume from 0 to 2.2, a little past their limits,
                // so limiting is exercised as well.
                const float pan = unit() * 2.4f - 1.2f;
                const float volume = unit() * 2.2f;
                sampler.setTrackPan(track, pan);
                sampler.setTrackVolume(track, volume);
                // Stored already limited, as the sampler stores it. Limiting again in renderTrack
                // changes nothing.
                reference.tracks[track].pan = ReferenceSampler::limit(pan, -1.0f, 1.0f);
                reference.tracks[track].volume = ReferenceSampler::limit(volume, 0.0f, 2.0f);
            }
            const int span = 1 + static_cast<int>(next(1100));
            Outputs got(channels, span, 0.25f), want(channels, span, 0.25f);
            renderSampler(sampler, got.get(), channels, span);
            reference.render(want.get(), channels, span);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < span; ++i)
                {
                    ASSERT_NEAR(got.data[ch][i], want.data[ch][i], 1e-6)
                        << "channels " << channels << " step " << step << " ch " << ch << " i " << i;
                    ++compared;
                }
        }
        for (int32_t track : trackIds)
        {
            const auto state = stateOf(sampler, track);
            for (int v = 0; v < 64; ++v)
            {
                ASSERT_EQ(state.voices[v].active, reference.tracks[track].voices[v].active);
                ASSERT_EQ(state.voices[v].position, reference.tracks[track].voices[v].position);
                ASSERT_EQ(state.voices[v].releaseRemaining,
                          reference.tracks[track].voices[v].releaseRemaining);
            }
        }
        EXPECT_GT(compared, 500000u);
    }
}

// Voices whose increment is not a finite positive number (a device rate of 0
// or below) stay silent or end, and nothing reads outside the sample.
TEST(NativeSamplerRender, UnusableDeviceRatesNeverReadOutsideTheSample)
{
    // By the pitch formula these rates give an infinite, a negative and a NaN increment.
    for (double rate : {0.0, -44100.0, std::numeric_limits<double>::quiet_NaN()})
    {
        NativeSampler sampler;
        sampler.installSample(1, makeConstantBuffer(0.5f, 100, 44100), 60);
        sampler.noteOn(1, 60, 1.0f, rate);
        Outputs out(2, 64);
        renderSampler(sampler, out.get(), 2, 64);
        // Starts at 1 because the first sample may still sound: position 0 lies inside the sample,
        // and only the advance after it goes wrong.
        for (int i = 1; i < 64; ++i)
            ASSERT_EQ(out.data[0][i], 0.0f) << rate;
        sampler.noteOff(1, 60, rate);
        renderSampler(sampler, out.get(), 2, 64);
        // A release length worked out from such a rate gives no usable ramp, so one render after
        // the note-off must leave no active voice.
        EXPECT_FALSE(stateOf(sampler, 1).voices[0].active) << rate;
    }
}

// Read positions after long runs equal plain repeated addition bit for bit,
// through every power of two the position crosses, for increments whose last
// bit makes sums fall exactly halfway (rounded to even) and for tiny ones.
TEST(NativeSamplerRender, ReadPositionsEqualRepeatedAdditionOverLongNotes)
{
    struct Row
    {
        int32_t sampleRate, rootKey, note;
        double deviceRate;
    };
    // The increments range from about 0.000005 (rate 1 on a 192000 Hz device) to some 18000 frames
    // per sample (note 127 over root 0), the latter ending within its first few hundred samples.
    // Those of 1 and 0.5 add up without rounding.
    const Row rows[] = {{44100, 60, 61, 44100.0}, {48000, 60, 60, 44100.0}, {22050, 60, 71, 48000.0},
                        {44100, 127, 0, 96000.0}, {1, 60, 60, 192000.0},    {96000, 0, 127, 8000.0},
                        {44100, 60, 60, 44100.0}, {44100, 60, 48, 44100.0}, {32000, 69, 70, 44100.0}};
    // 2^22 frames, so that long notes cross many powers of two; at each one the spacing of
    // representable doubles grows and rounding changes.
    const auto sample = makeConstantBuffer(0.25f, size_t{1} << 22, 44100);
    for (const Row& row : rows)
    {
        // A buffer object of its own for each row, because the sample rate is changed on it and
        // the common one must keep its value.
        auto buffer = std::make_shared<OrvanelSampleBuffer>(*sample);
        buffer->sampleRate = row.sampleRate;
        NativeSampler sampler;
        sampler.installSample(1, buffer, row.rootKey);
        sampler.noteOn(1, row.note, 1.0f, row.deviceRate);
        // Taken from the sampler itself, so this test judges only the accumulation and not the
        // pitch formula.
        const double increment = stateOf(sampler, 1).voices[0].increment;
        double expected = 0.0;
        Outputs out(2, 4096);
        uint32_t rng = 5;
        for (int spans = 0; spans < 300; ++spans)
        {
            rng = rng * 1664525u + 1013904223u;
            const int n = 1 + (int)((rng >> 8) % 4096);
            renderSampler(sampler, out.get(), 2, n);
            const auto state = stateOf(sampler, 1);
            // Stops adding at the last frame, where a voice stops advancing.
            for (int i = 0; i < n && expected < (double)((1 << 22) - 1); ++i)
                expected += increment;
            // An ended voice has its position reset, so there is nothing left to compare with the
            // running sum.
            if (!state.voices[0].active)
                break;
            // Exact on purpose: computing position as count * increment rounds differently. Adding
            // 0.1 ten times gives 0.9999999999999999, whereas 10 * 0.1 gives 1.
            ASSERT_EQ(state.voices[0].position, expected)
                << row.sampleRate << " " << row.note << " span " << spans;
        }
    }
}
