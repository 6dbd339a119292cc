/*
 * Plays sample regions as voices and adds their sound into stereo buffers. noteOn and noteOff pick
 * regions from the channel's program, choke exclusive groups and call startVoice, which copies
 * what a region needs into a voice. renderAdd then works in short chunks: prepareChunk updates
 * modulation, envelopes and position for one voice and fills one or two lanes of the shared batch,
 * and flushBatch filters and mixes the lanes when the batch is full or the chunk ends. Lanes point
 * back at their voices for filter state, so a batch has to be flushed before the next chunk is
 * prepared.
 */
#include "render/InstrumentVoicePool.h"

#include "dsp/SampleFrames.h"
#include "loaders/SampleStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Any format's sample at p, for the paths that mix formats.
inline float sampleValue(SampleFormat format, const uint8_t* p) noexcept
{
    switch (format)
    {
    case SampleFormat::Int16:
        return samples::toFloat<SampleFormat::Int16>(p);
    case SampleFormat::Int24:
        return samples::toFloat<SampleFormat::Int24>(p);
    default:
        return samples::toFloat<SampleFormat::Float32>(p);
    }
}

constexpr double silentLevel = 1e-5; // -100 dB: a voice this quiet has ended
constexpr double fastOffSeconds = 0.005;
constexpr double pi = 3.14159265358979323846;

// Maps one modulator source to a factor: normalise to 0..1, flip if negative, bend by the curve,
// then spread to -1..1 if bipolar. The order matters, since the curves expect an input in 0..1.
// For example, velocity 127 with negative set and no curve gives 0, and with bipolar also set
// gives -1.
double curveOf(const InstrumentModulatorSource& source, int key, int velocity) noexcept
{
    double x;
    switch (source.kind)
    {
    case InstrumentModulatorSource::None:
        return 1.0;
    case InstrumentModulatorSource::Velocity:
        x = velocity / 127.0;
        break;
    case InstrumentModulatorSource::Key:
        x = key / 127.0;
        break;
    default:
        x = source.value;
        break;
    }
    x = std::max(0.0, std::min(1.0, source.negative ? 1.0 - x : x));
    // Rises slowly at first and steeply near 1: 0.9 gives 40 / 96 * 1 = 0.417. The logarithm runs
    // to infinity at 1, so that input is answered directly, and the min caps values just below it.
    auto concave = [](double v)
    { return v >= 1.0 ? 1.0 : std::min(1.0, -(40.0 / 96.0) * std::log10(1.0 - v)); };
    switch (source.curve)
    {
    case InstrumentModulatorSource::Concave:
        x = concave(x);
        break;
    case InstrumentModulatorSource::Convex:
        x = 1.0 - concave(1.0 - x);
        break;
    case InstrumentModulatorSource::Switch:
        x = x >= 0.5 ? 1.0 : 0.0;
        break;
    default:
        break;
    }
    return source.bipolar ? 2.0 * x - 1.0 : x;
}

// What a region's note-on modulators add, per target.
struct ModulatorSums
{
    static constexpr int count = 16;
    double value[count] = {};
    double operator[](InstrumentModulatorTarget t) const noexcept { return value[static_cast<int>(t)]; }
};

ModulatorSums sumModulators(const InstrumentRegion& r, int key, int velocity) noexcept
{
    ModulatorSums sums;
    for (const InstrumentModulator& m : r.modulators)
    {
        const int t = static_cast<int>(m.target);
        // A target outside the table is ignored instead of written past its end. Several
        // modulators on one target add up.
        if (t >= 0 && t < ModulatorSums::count)
            sums.value[t] +=
                m.amount * curveOf(m.source, key, velocity) * curveOf(m.amountSource, key, velocity);
    }
    return sums;
}

// Scales a stage length by key around key 60, which is left unchanged. With 100 timecents per key,
// key 48 gives 2^(100 * 12 / 1200) = 2 times the length and key 72 half of it.
double keyScaled(double samples, double perKeyTimecents, int key) noexcept
{
    if (perKeyTimecents == 0.0)
        return samples;
    return samples * std::exp2(perKeyTimecents * (60 - key) / 1200.0);
}
} // namespace

// ---- Envelope ---------------------------------------------------------------

void InstrumentVoicePool::Envelope::enter(Stage next) noexcept
{
    // Enters a stage and, if its length rounds to zero samples, falls through to the following one
    // in the same call. On return either remaining is above 0 or the stage is Done; fill depends
    // on this, because a live stage with nothing remaining would leave it looping without
    // progress. Lengths are in samples and round to nearest, so 0.4 is skipped and 0.6 lasts one
    // sample.
    for (;;)
    {
        stage = next;
        exponential = false;
        step = 0.0;
        switch (stage)
        {
        case Delay:
            level = 0.0;
            remaining = static_cast<int64_t>(delay + 0.5);
            if (remaining > 0)
                return;
            next = Attack;
            continue;
        case Attack:
            remaining = static_cast<int64_t>(attack + 0.5);
            if (remaining > 0)
            {
                step = (1.0 - level) / static_cast<double>(remaining);
                return;
            }
            level = 1.0;
            next = Hold;
            continue;
        case Hold:
            level = 1.0;
            remaining = static_cast<int64_t>(hold + 0.5);
            if (remaining > 0)
                return;
            next = Decay;
            continue;
        case Decay:
        {
            if (sustain >= 1.0)
            {
                next = Sustain;
                continue;
            }
            double length;
            if (volume)
            {
                // The volume envelope falls in decibels, as a constant factor per sample. The
                // floor keeps the logarithm finite when sustain is 0 and makes the target -100 dB.
                // With FullScale timing decay is the time for the whole 100 dB: sustain 0.1 is -20
                // dB, so a decay of 48000 samples takes 9600, and each multiplies the level by
                // 10^(-1 / 9600).
                const double targetDb = 20.0 * std::log10(std::max(sustain, silentLevel));
                length = timing == EnvelopeTiming::FullScale ? decay * (-targetDb) / 100.0 : decay;
                if (length >= 1.0)
                {
                    exponential = true;
                    step = std::pow(10.0, targetDb / 20.0 / length);
                }
            }
            else
            {
                // The modulation envelope falls in a straight line. With FullScale timing decay
                // covers the fall from 1 to 0, so sustain 0.25 and a decay of 1000 give 750
                // samples at -0.001 each.
                length = timing == EnvelopeTiming::FullScale ? decay * (1.0 - sustain) : decay;
                if (length >= 1.0)
                    step = (sustain - 1.0) / length;
            }
            remaining = static_cast<int64_t>(length + 0.5);
            if (remaining > 0)
                return;
            next = Sustain;
            continue;
        }
        case Sustain:
            level = sustain;
            // A volume envelope that settles in silence ends, which frees the voice. The
            // modulation envelope stays at its sustain level even at 0, and release can still
            // start from there.
            if (volume && sustain <= silentLevel)
            {
                next = Done;
                continue;
            }
            remaining = std::numeric_limits<int64_t>::max();
            return;
        case Release:
        {
            double length;
            if (volume)
            {
                if (level <= silentLevel)
                {
                    next = Done;
                    continue;
                }
                // Decibels from the current level down to -100 dB, so a release begun in
                // mid-attack or mid-decay continues from where the level is. Level 1 gives 100 and
                // level 0.1 gives 80; with FullScale timing a release of 1000 samples then lasts
                // 800.
                const double fallDb = 20.0 * std::log10(level) + 100.0;
                length = timing == EnvelopeTiming::FullScale ? release * fallDb / 100.0 : release;
                if (length >= 1.0)
                {
                    exponential = true;
                    step = std::pow(10.0, -fallDb / 20.0 / length);
                }
            }
            else
            {
                length = timing == EnvelopeTiming::FullScale ? release * level : release;
                if (length >= 1.0)
                    step = -level / length;
            }
            remaining = static_cast<int64_t>(length + 0.5);
            if (remaining > 0)
                return;
            next = Done;
            continue;
        }
        case Done:
            level = 0.0;
            remaining = 0;
            return;
        }
    }
}

// Writes up to n envelope values and moves the envelope on by as many, crossing stage boundaries
// at their exact sample. With a null out it only moves on, which prepareChunk uses for the
// modulation envelope and for vector lanes. A result below n means Done was reached, and the
// values after it are not written.
int InstrumentVoicePool::Envelope::fill(float* out, int n) noexcept
{
    int done = 0;
    while (done < n && stage != Done)
    {
        const int k = static_cast<int>(std::min<int64_t>(n - done, remaining));
        if (out != nullptr)
        {
            float* o = out + done;
            if (step == (exponential ? 1.0 : 0.0))
                std::fill(o, o + k, static_cast<float>(level));
            else
            {
                // Floats within a chunk; the level itself moves on in double.
                float v = static_cast<float>(level);
                const float f = static_cast<float>(step);
                if (exponential)
                    for (int i = 0; i < k; ++i, v *= f)
                        o[i] = v;
                else
                    for (int i = 0; i < k; ++i, v += f)
                        o[i] = v;
                level = exponential ? level * std::pow(step, k) : level + step * k;
            }
        }
        else if (exponential)
        {
            // Successive chunks tend to have the same length and step, so the last power is kept
            // and pow runs only when one of them changes.
            if (k != powerSteps || step != powerBase)
            {
                powerSteps = k;
                powerBase = step;
                power = std::pow(step, k);
            }
            level *= power;
        }
        else
            level += step * k;
        if (!volume)
            level = std::max(0.0, std::min(1.0, level));
        done += k;
        remaining -= k;
        if (remaining <= 0)
        {
            switch (stage)
            {
            case Delay:
                enter(Attack);
                break;
            case Attack:
                level = 1.0;
                enter(Hold);
                break;
            case Hold:
                enter(Decay);
                break;
            case Decay:
                enter(Sustain);
                break;
            case Release:
                enter(Done);
                break;
            default:
                break;
            }
        }
    }
    return done;
}

// ---- LFO --------------------------------------------------------------------

double InstrumentVoicePool::Lfo::value() const noexcept
{
    if (delay > 0 || increment <= 0.0)
        return 0.0;
    // Triangle starting at 0, rising first.
    const double p = phase;
    // The phase runs from 0 to 1 per cycle: 0.125 gives 0.5, 0.25 gives the peak 1, 0.5 gives 0
    // and 0.75 gives -1.
    return p < 0.25 ? 4.0 * p : p < 0.75 ? 2.0 - 4.0 * p : 4.0 * p - 4.0;
}

void InstrumentVoicePool::Lfo::advance(int n) noexcept
{
    if (increment <= 0.0)
        return;
    if (delay > 0)
    {
        // A delay that ends inside the chunk uses up only its own samples: with 10 left and n of
        // 32, the phase moves by 22 steps.
        const int64_t used = std::min<int64_t>(delay, n);
        delay -= used;
        n -= static_cast<int>(used);
    }
    phase += increment * n;
    phase -= std::floor(phase);
}

// ---- Pool -------------------------------------------------------------------

InstrumentVoicePool::InstrumentVoicePool(InstrumentProgramPtr programToPlay, double rate)
    : program(std::move(programToPlay)), outputRate(rate > 0.0 ? rate : 48000.0), voices(maxVoices),
      sequenceCounters(program ? program->regionCount() : 0, 0)
{
    currentSwitch = program ? program->defaultSwitch() : -1;
    current = program.get();
    for (int c = 0; c < 16; ++c)
        channelGainLeft[c] = channelGainRight[c] = 1.0f;
#if defined(__x86_64__)
    vectorKernel = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
}

InstrumentVoicePool::~InstrumentVoicePool()
{
    for (Voice& v : voices)
        if (v.active)
            stopVoice(v);
}

void InstrumentVoicePool::stopVoice(Voice& v) noexcept
{
    // Balances the voiceStarted call in startVoice. Clearing active and stream makes a second call
    // do nothing, so callers need not test first. The other fields stay, because a lane already in
    // the batch still reads the voice's filter coefficients and state at the flush.
    if (v.active && v.stream != nullptr)
        v.stream->voiceStopped();
    v.active = false;
    v.stream = nullptr;
}

void InstrumentVoicePool::allowVectorKernel(bool allow) noexcept
{
#if defined(__x86_64__)
    vectorKernel = allow && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    (void)allow;
#endif
}

void InstrumentVoicePool::setOutputRate(double rate) noexcept
{
    // Pitch, envelope lengths and LFO steps are worked out in startVoice, so a new rate reaches
    // those only in voices started later. A zero, negative or non-finite rate is ignored.
    if (rate > 0.0 && std::isfinite(rate))
        outputRate = rate;
}

float InstrumentVoicePool::nextRandom() noexcept
{
    // A xorshift generator: a state of 0 would stay 0 for good, so randomState must never be set
    // to it. The top 24 bits become a float from 0 up to but not including 1, the largest being
    // 16777215 / 16777216.
    randomState ^= randomState << 13;
    randomState ^= randomState >> 17;
    randomState ^= randomState << 5;
    return static_cast<float>(randomState >> 8) * (1.0f / 16777216.0f);
}

int InstrumentVoicePool::getActiveVoiceCount() const noexcept
{
    int count = 0;
    for (const Voice& v : voices)
        count += v.active ? 1 : 0;
    return count;
}

// Tests one region against a note. It is more than a test: it also advances the region's
// round-robin counter, so it must be called just once per region and event.
bool InstrumentVoicePool::regionAccepts(uint32_t index, int channel, int key, int velocity,
                                        float random) noexcept
{
    const InstrumentRegion& r = current->region(index);
    if (key < r.loKey || key > r.hiKey || velocity < r.loVelocity || velocity > r.hiVelocity ||
        channel < r.loChannel || channel > r.hiChannel)
        return false;
    if (r.swLast >= 0 && r.swLast != currentSwitch)
        return false;
    // Round robin counts the pool's own program's regions.
    if (r.seqLength > 1 && current == program.get() && index < sequenceCounters.size())
    {
        // The counter moves only for notes that pass the tests above, and it moves whether or not
        // this region's turn has come. seqPosition counts from 1: with a seqLength of 3, the
        // region at position 2 accepts counts 1, 4, 7.
        const uint32_t count = sequenceCounters[index]++;
        if (static_cast<int>(count % static_cast<uint32_t>(r.seqLength)) != r.seqPosition - 1)
            return false;
    }
    // The range is half open, so neighbouring ranges such as 0..0.5 and 0.5..1 never both accept
    // one number. The number is drawn once per event and shared by all its regions.
    return random >= r.loRandom && (random < r.hiRandom || r.hiRandom >= 1.0);
}

void InstrumentVoicePool::noteOn(int channel, int key, float velocity, int offset) noexcept
{
    // The negated test sends NaN here as well as 0; a note-on without velocity is a note-off, as
    // MIDI has it.
    if (!(velocity > 0.0f))
    {
        noteOff(channel, key, offset);
        return;
    }
    if (channel < 0 || channel > 15 || key < 0 || key > 127)
        return;
    // A very soft note still gets velocity 1, because 0 in heldVelocity means the key is up: 0.002
    // * 127 rounds to 0 and is raised to 1.
    const int midiVelocity = std::max(1, std::min(127, static_cast<int>(std::lround(velocity * 127.0f))));
    offset = std::max(0, offset);
    current = channelProgram[channel] != nullptr ? channelProgram[channel] : program.get();
    // Set before the regions are tried, so a switch key that also plays a region is already judged
    // by the new switch.
    if (current->isKeySwitch(key))
        currentSwitch = key;
    // Worked out before this key is counted, and a key struck again does not count as another:
    // with only this key held, 1 > 1 is false and the note is still a first one.
    const bool othersHeld = heldCount[channel] > (heldVelocity[channel][key] != 0 ? 1 : 0);
    if (heldVelocity[channel][key] == 0)
        ++heldCount[channel];
    heldVelocity[channel][key] = static_cast<uint8_t>(midiVelocity);

    const float random = nextRandom();
    const uint32_t event = ++noteEvents;
    size_t count = 0;
    const uint32_t* regions = current->onRegions(key, count);
    for (size_t i = 0; i < count; ++i)
    {
        const InstrumentRegion& r = current->region(regions[i]);
        if (r.trigger == InstrumentTrigger::First && othersHeld)
            continue;
        if (r.trigger == InstrumentTrigger::Legato && !othersHeld)
            continue;
        if (!regionAccepts(regions[i], channel, key, midiVelocity, random))
            continue;
        // Voices of the same event are spared by their event number, which lets layered regions of
        // one exclusive group sound together.
        chokeGroup(channel, r.group, event);
        startVoice(regions[i], channel, key, midiVelocity, offset, false);
    }
}

void InstrumentVoicePool::noteOff(int channel, int key, int offset) noexcept
{
    if (channel < 0 || channel > 15 || key < 0 || key > 127)
        return;
    offset = std::max(0, offset);
    for (Voice& v : voices)
        if (v.active && v.held && v.channel == channel && v.key == key)
        {
            v.held = false;
            // Not before the voice's own start, so a note whose on and off fall at the same offset
            // is started and then released at that sample.
            if (!v.ignoresOff)
                v.releaseAt = std::max(offset, v.startDelay);
        }
    // The velocity of the note-on, which release regions are matched and scaled by. It is 0 when
    // the key is not held, for example after a second note-off or after allNotesOff, and then no
    // release region starts.
    const int velocity = heldVelocity[channel][key];
    if (velocity == 0)
        return;
    heldVelocity[channel][key] = 0;
    --heldCount[channel];
    current = channelProgram[channel] != nullptr ? channelProgram[channel] : program.get();
    const float random = nextRandom();
    const uint32_t event = ++noteEvents;
    size_t count = 0;
    const uint32_t* regions = current->offRegions(key, count);
    for (size_t i = 0; i < count; ++i)
    {
        if (!regionAccepts(regions[i], channel, key, velocity, random))
            continue;
        chokeGroup(channel, current->region(regions[i]).group, event);
        startVoice(regions[i], channel, key, velocity, offset, true);
    }
}

// Releases the voices that heed note-offs, at their start or at the next chunk, and forgets the
// held keys. Release-triggered regions are not started, and one-shot voices play to their end.
void InstrumentVoicePool::allNotesOff() noexcept
{
    for (Voice& v : voices)
        if (v.active)
        {
            v.held = false;
            if (!v.ignoresOff)
                v.releaseAt = v.startDelay;
        }
    std::fill(&heldVelocity[0][0], &heldVelocity[0][0] + 16 * 128, uint8_t{0});
    std::fill(heldCount, heldCount + 16, 0);
}

// Cuts every voice without a release. Round-robin counters, the key switch and the channel
// settings keep their values.
void InstrumentVoicePool::reset() noexcept
{
    for (Voice& v : voices)
        stopVoice(v);
    std::fill(&heldVelocity[0][0], &heldVelocity[0][0] + 16 * 128, uint8_t{0});
    std::fill(heldCount, heldCount + 16, 0);
}

// Affects later events on the channel; voices already sounding keep the program they started with.
// Only the pointer is stored, here and in each voice, so the program must outlive both the setting
// and those voices. Null goes back to the pool's own program.
void InstrumentVoicePool::setChannelProgram(int channel, const InstrumentProgram* programToPlay) noexcept
{
    if (channel >= 0 && channel < 16)
        channelProgram[channel] = programToPlay;
}

void InstrumentVoicePool::setChannelMix(int channel, float gainLeft, float gainRight) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    channelGainLeft[channel] = std::isfinite(gainLeft) ? gainLeft : 0.0f;
    channelGainRight[channel] = std::isfinite(gainRight) ? gainRight : 0.0f;
}

void InstrumentVoicePool::setChannelBend(int channel, double cents) noexcept
{
    if (channel >= 0 && channel < 16)
        channelBendCents[channel] = std::isfinite(cents) ? cents : 0.0;
}

void InstrumentVoicePool::releaseChannel(int channel) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    for (Voice& v : voices)
        if (v.active && v.channel == channel)
        {
            v.held = false;
            if (!v.ignoresOff)
                v.releaseAt = v.startDelay;
        }
    std::fill(heldVelocity[channel], heldVelocity[channel] + 128, uint8_t{0});
    heldCount[channel] = 0;
}

// Stops the channel's voices at once, with no release, unlike releaseChannel.
void InstrumentVoicePool::silenceChannel(int channel) noexcept
{
    if (channel < 0 || channel > 15)
        return;
    for (Voice& v : voices)
        if (v.channel == channel)
            stopVoice(v);
    std::fill(heldVelocity[channel], heldVelocity[channel] + 128, uint8_t{0});
    heldCount[channel] = 0;
}

// Releases the channel's older voices whose region names this group in offBy. It clears
// ignoresOff, so even a one-shot voice gives way.
void InstrumentVoicePool::chokeGroup(int channel, int64_t group, uint32_t event) noexcept
{
    for (Voice& v : voices)
    {
        if (!v.active || v.channel != channel || v.noteEvent == event)
            continue;
        const InstrumentRegion& r = v.program->region(v.regionIndex);
        if (!r.hasOffBy || r.offBy != group)
            continue;
        if (r.offMode == InstrumentOffMode::Fast)
        {
            // Only this voice's copy of the envelope changes. StageLength timing makes the fall
            // last the full 5 ms from any level, instead of being shortened in proportion: 240
            // samples at 48000 Hz.
            v.amp.release = fastOffSeconds * outputRate;
            v.amp.timing = EnvelopeTiming::StageLength;
        }
        v.held = false;
        v.ignoresOff = false;
        v.releaseAt = v.startDelay;
    }
}

// Finds a voice slot: an inactive one if there is one, else the quietest voice on its way out,
// else the oldest by serial. The slot returned may still be sounding, so the caller has to stop it
// first.
InstrumentVoicePool::Voice& InstrumentVoicePool::freeVoice() noexcept
{
    Voice* quietestReleasing = nullptr;
    double quietest = 0.0;
    Voice* oldest = &voices[0];
    for (Voice& v : voices)
    {
        if (!v.active)
            return v;
        const bool releasing = v.amp.stage == Envelope::Release || (!v.held && !v.ignoresOff);
        const double level = v.amp.level * std::max(v.gainLeft, v.gainRight);
        if (releasing && (quietestReleasing == nullptr || level < quietest))
        {
            quietestReleasing = &v;
            quietest = level;
        }
        if (v.serial < oldest->serial)
            oldest = &v;
    }
    return quietestReleasing != nullptr ? *quietestReleasing : *oldest;
}

// Sets up a voice for a region of current, turning times and frequencies into per-sample steps
// once. released is true for a region started by a note-off. noteOn and noteOff must have set
// current and noteEvents before the call.
void InstrumentVoicePool::startVoice(uint32_t index, int channel, int key, int velocity, int offset,
                                     bool released) noexcept
{
    const InstrumentRegion& r = current->region(index);
    const InstrumentSample& sample = *r.sample;
    const double frames = static_cast<double>(sample.frameCount());
    Voice& v = freeVoice();
    stopVoice(v); // a stolen voice lets go of its stream
    v = Voice();
    v.active = true;
    v.held = !released;
    // A release region has no note-off to wait for, so it plays on until its sample or envelope
    // ends or a group chokes it. For the same reason it does not loop.
    v.ignoresOff = released || r.loopMode == InstrumentLoopMode::OneShot;
    v.channel = static_cast<uint8_t>(channel);
    v.key = static_cast<uint8_t>(key);
    v.regionIndex = index;
    v.program = current;
    v.noteEvent = noteEvents;
    v.serial = ++serials;
    const OrvanelSampleBuffer& data = *sample.data;
    v.frames = data.frameData();
    v.format = data.format;
    v.frameBytes = static_cast<uint8_t>(data.bytesPerFrame());
    v.stereo = sample.isStereo();
    v.readable = data.frames;
    v.firstFrame =
        static_cast<double>(std::max<int64_t>(0, std::min<int64_t>(r.offset, sample.frameCount() - 1)));
    v.endFrame = r.end < 0 ? frames : std::min(frames, static_cast<double>(r.end));
    if (v.endFrame <= v.firstFrame)
        v.endFrame = std::min(frames, v.firstFrame + 1.0);
    v.loopStart = std::max(0.0, r.loopStart);
    v.loopEnd = std::min(v.endFrame, r.loopEnd);
    // A loop shorter than one frame is dropped; the wrap loops in readFramesOf subtract its length
    // and would not finish with a length of 0.
    const bool loopValid = v.loopEnd - v.loopStart >= 1.0;
    v.looping = !released && loopValid &&
                (r.loopMode == InstrumentLoopMode::Continuous || r.loopMode == InstrumentLoopMode::Sustain);
    v.bidirectional = v.looping && r.loopBidirectional;
    v.direction = r.reverse ? -1 : 1;
    v.position = r.reverse ? v.endFrame - 1.0 : v.firstFrame;
    if (SampleStream* stream = data.stream.get())
    {
        v.stream = stream;
        stream->voiceStarted(static_cast<int64_t>(v.position));
        const int64_t readable = stream->readableFrames();
        v.readable = readable < data.frames ? (readable > 0 ? readable : 0) : data.frames;
    }
    v.startDelay = offset;
    v.releaseAt = -1;

    using T = InstrumentModulatorTarget;
    const ModulatorSums mods = sumModulators(r, key, velocity);
    const double cents = (key - r.rootKey) * r.keytrackCents + r.transpose * 100.0 + r.tuneCents +
                         r.pitchCorrectionCents + mods[T::PitchCents];
    // Source frames per output sample: a 44100 Hz sample at 48000 Hz, one octave up, gives 0.91875
    // * 2 = 1.8375.
    v.baseIncrement = sample.sampleRate / outputRate * std::exp2(cents / 1200.0);

    const double vel = velocity / 127.0;
    // Blends between no velocity effect and a square law. With full tracking velocity 64 gives
    // 0.504 squared, about 0.254. Tracking above 1 can make this negative at low velocities, hence
    // the max with 0 below.
    const double velocityGain = (1.0 - r.ampVelocityTrack) + r.ampVelocityTrack * vel * vel;
    const double gain =
        std::pow(10.0, (r.gainDb + mods[T::GainDb]) / 20.0) * r.amplitude * std::max(0.0, velocityGain);
    const double pan = std::max(-1.0, std::min(1.0, r.pan + mods[T::Pan]));
    // Pan works as a balance: the near side stays at full gain and only the far side drops. Pan
    // 0.5 gives left 0.5 and right 1; the centre gives 1 and 1.
    v.gainLeft = static_cast<float>(gain * std::min(1.0, 1.0 - pan));
    v.gainRight = static_cast<float>(gain * std::min(1.0, 1.0 + pan));

    // Converts an envelope's seconds to samples at the current rate, applies key scaling to hold
    // and decay, and starts it from level 0. enter comes last because it reads the lengths set
    // above it.
    auto setup = [&](Envelope& e, const InstrumentEnvelope& d, bool volume)
    {
        e.volume = volume;
        e.timing = d.timing;
        e.delay = d.delay * outputRate;
        e.attack = d.attack * outputRate;
        e.hold = keyScaled(d.hold * outputRate, d.holdPerKeyTimecents, key);
        e.decay = keyScaled(d.decay * outputRate, d.decayPerKeyTimecents, key);
        e.sustain = std::max(0.0, std::min(1.0, d.sustain));
        e.release = d.release * outputRate;
        e.level = 0.0;
        e.enter(Envelope::Delay);
    };
    // A copy, because the region is shared and must not change. Timecents scale by powers of two:
    // 1200 doubles a stage, -1200 halves it.
    InstrumentEnvelope volume = r.volumeEnvelope;
    if (!r.modulators.empty())
    {
        volume.attack *= std::exp2(mods[T::AttackTimecents] / 1200.0);
        volume.hold *= std::exp2(mods[T::HoldTimecents] / 1200.0);
        volume.decay *= std::exp2(mods[T::DecayTimecents] / 1200.0);
        volume.release *= std::exp2(mods[T::ReleaseTimecents] / 1200.0);
        volume.sustain *= std::pow(10.0, mods[T::SustainDb] / 20.0);
    }
    setup(v.amp, volume, true);
    InstrumentEnvelope modulation = r.modEnvelope;
    if (!r.modulators.empty())
    {
        modulation.attack *= std::exp2(mods[T::ModAttackTimecents] / 1200.0);
        modulation.hold *= std::exp2(mods[T::ModHoldTimecents] / 1200.0);
        modulation.decay *= std::exp2(mods[T::ModDecayTimecents] / 1200.0);
        modulation.release *= std::exp2(mods[T::ModReleaseTimecents] / 1200.0);
    }
    setup(v.mod, modulation, false);
    v.modToPitchCents = r.modEnvelopeToPitchCents + mods[T::ModEnvelopeToPitchCents];
    v.modToCutoffCents = r.modEnvelopeToCutoffCents + mods[T::ModEnvelopeToCutoffCents];
    for (int i = 0; i < 2; ++i)
    {
        v.lfos[i].phase = 0.0;
        v.lfos[i].increment = r.lfos[i].frequency > 0.0 ? r.lfos[i].frequency / outputRate : 0.0;
        v.lfos[i].delay = static_cast<int64_t>(r.lfos[i].delay * outputRate + 0.5);
    }

    v.filterType = static_cast<uint8_t>(r.filterType);
    if (r.filterType != InstrumentFilterType::None)
    {
        const double shift =
            r.velocityToCutoffCents * (1.0 - vel) + r.cutoffKeytrackCents * (key - 60) + mods[T::CutoffCents];
        v.cutoffHz = r.cutoffHz * std::exp2(shift / 1200.0);
        const double resonance = std::max(0.0, r.resonanceDb + mods[T::ResonanceDb]);
        // 0 dB of resonance gives 10^(-3.01 / 20) = 0.707, the Q with no peak at the cutoff.
        v.filterQ = std::max(0.5, std::pow(10.0, (resonance - 3.01) / 20.0));
        v.filterModulated =
            v.modToCutoffCents != 0.0 || r.lfos[0].toCutoffCents != 0.0 || r.lfos[1].toCutoffCents != 0.0;
        // setFilter ignores changes under one cent, so this first call computes coefficients only
        // if a new voice's lastCutoffCents lies at least one cent from 0.
        setFilter(v, 0.0);
    }
}

void InstrumentVoicePool::setFilter(Voice& v, double modCents) noexcept
{
    // The comparison is with the shift last applied, not with the previous chunk's, so a slow
    // sweep adds up until it reaches a cent and is then taken over.
    if (std::fabs(modCents - v.lastCutoffCents) < 1.0)
        return;
    v.lastCutoffCents = modCents;
    double fc = v.cutoffHz * (modCents != 0.0 ? std::exp2(modCents / 1200.0) : 1.0);
    fc = std::max(5.0, std::min(fc, 0.45 * outputRate));
    if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass1Pole))
    {
        // One pole: y = b0 * x + (1 - b0) * y of the sample before. flushBatch and
        // renderVectorLanes derive a1 as b0 - 1, so only b0 is stored.
        v.b0 = static_cast<float>(1.0 - std::exp(-2.0 * pi * fc / outputRate));
        return;
    }
    // Two-pole low-pass with every coefficient divided by a0, so the filter loops need no
    // division. The gain at 0 Hz is 1.
    const double w = 2.0 * pi * fc / outputRate;
    const double alpha = std::sin(w) / (2.0 * v.filterQ);
    const double cw = std::cos(w);
    const double a0 = 1.0 + alpha;
    v.b1 = static_cast<float>((1.0 - cw) / a0);
    v.b0 = v.b1 * 0.5f;
    v.b2 = v.b0;
    v.a1 = static_cast<float>(-2.0 * cw / a0);
    v.a2 = static_cast<float>((1.0 - alpha) / a0);
}

// Starts the release of both envelopes. A Sustain loop is left, so a forward voice runs on past
// the loop end; a Continuous loop keeps going through the release. prepareChunk has already read
// the chunk's frames by then, so the loop is left from the next chunk on.
void InstrumentVoicePool::releaseVoice(Voice& v) noexcept
{
    const InstrumentRegion& r = v.program->region(v.regionIndex);
    if (v.looping && r.loopMode == InstrumentLoopMode::Sustain)
    {
        v.looping = false;
        v.bidirectional = false;
    }
    v.amp.enter(Envelope::Release);
    v.mod.enter(Envelope::Release);
}

// Reads count frames at increment into outLeft/outRight (every stride-th
// float); returns how many were read before the sample ended (the voice
// then ends).
int InstrumentVoicePool::readFrames(Voice& v, double inc, int count, float* outLeft, float* outRight,
                                    int stride) noexcept
{
    return samples::withFrames(v.format, v.stereo ? 2 : 1, v.frames,
                               [&](const auto frames) noexcept
                               { return readFramesOf(frames, v, inc, count, outLeft, outRight, stride); });
}

// Interpolates linearly between neighbouring frames, in two parts: a quick loop for the stretch
// with no boundary in reach, then a checked loop that continues from the position the first one
// reached. A mono voice leaves outRight untouched, because in the batch that address belongs to
// the next lane.
template <class Frames>
int InstrumentVoicePool::readFramesOf(const Frames& data, Voice& v, double inc, int count, float* outLeft,
                                      float* outRight, int stride) noexcept
{
    int done = 0;
    double pos = v.position;
    // Frames from readable on (a streamed sample's frames not there yet)
    // read as silence, and the voice counts an underrun.
    const double readable = static_cast<double>(v.readable);
    // Fast path: forward, and every frame read plus its neighbour lies before
    // the boundary (loop end or end).
    if (v.direction > 0 && !v.bidirectional)
    {
        const double boundary = std::min(v.looping ? v.loopEnd : v.endFrame, readable);
        // The most steps that keep each frame and its neighbour below the boundary. With boundary
        // 100, position 90.5 and an increment of 2, room is 8.5 and safe is 4: the last read is at
        // 96.5 and uses frames 96 and 97.
        const double room = boundary - 1.0 - pos;
        const int safe = room > 0.0 ? static_cast<int>(std::min<double>(count, std::floor(room / inc))) : 0;
        if (safe > 0)
        {
            // In 32.32 fixed point from the current position: integer steps
            // instead of conversions per sample. The chunk is short, so the
            // rounding of the step moves the position by far less than a frame.
            const int64_t base = static_cast<int64_t>(pos);
            const uint64_t step = static_cast<uint64_t>(inc * 4294967296.0);
            uint64_t phase = static_cast<uint64_t>((pos - static_cast<double>(base)) * 4294967296.0);
            constexpr float scale = 1.0f / 4294967296.0f;
            if (v.stereo)
                for (int k = 0; k < safe; ++k, phase += step)
                {
                    const int64_t i = base + static_cast<int64_t>(phase >> 32);
                    const float f = static_cast<float>(phase & 0xFFFFFFFFu) * scale;
                    const float l0 = data.left(i), r0 = data.right(i);
                    outLeft[k * stride] = l0 + f * (data.left(i + 1) - l0);
                    outRight[k * stride] = r0 + f * (data.right(i + 1) - r0);
                }
            else
                for (int k = 0; k < safe; ++k, phase += step)
                {
                    const int64_t i = base + static_cast<int64_t>(phase >> 32);
                    const float f = static_cast<float>(phase & 0xFFFFFFFFu) * scale;
                    const float l0 = data.left(i);
                    outLeft[k * stride] = l0 + f * (data.left(i + 1) - l0);
                }
            done = safe;
            pos = static_cast<double>(base) + static_cast<double>(phase) / 4294967296.0;
        }
    }
    // Checked path: wraps, turns and the end.
    const double loopLength = v.loopEnd - v.loopStart;
    const int64_t lastFrame = static_cast<int64_t>(v.endFrame) - 1;
    for (; done < count; ++done)
    {
        if (v.looping)
        {
            if (v.bidirectional)
            {
                if (pos >= v.loopEnd)
                {
                    // Overshoot is reflected, not cut: with loopEnd 100, position 100.75 becomes
                    // 99.25 and the direction turns. The loop start works the same way, 19.5
                    // becoming 20.5 with loopStart 20.
                    pos = 2.0 * v.loopEnd - pos;
                    v.direction = -1;
                }
                else if (pos < v.loopStart && v.direction < 0)
                {
                    pos = 2.0 * v.loopStart - pos;
                    v.direction = 1;
                }
                pos = std::max(v.loopStart, std::min(pos, v.loopEnd - 1e-6));
            }
            else if (v.direction > 0)
                while (pos >= v.loopEnd)
                    pos -= loopLength;
            else
                while (pos < v.loopStart)
                    pos += loopLength;
        }
        else if (pos >= v.endFrame || pos < v.firstFrame || pos < 0.0)
        {
            v.ended = true;
            break;
        }
        const int64_t i = static_cast<int64_t>(pos);
        const float f = static_cast<float>(pos - static_cast<double>(i));
        int64_t next = i + 1;
        // The neighbour of the loop's last frame is the frame at the loop start, so the seam is
        // interpolated too: with a loop from 20 to 100, frame 99 pairs with 20.
        if (v.looping && !v.bidirectional && static_cast<double>(next) >= v.loopEnd)
            next = static_cast<int64_t>(static_cast<double>(next) - loopLength);
        // Past the last frame the neighbour counts as 0, so the sample fades into silence over its
        // final frame.
        const bool nextInside = next <= lastFrame && next >= 0;
        if (i >= v.readable || (nextInside && next >= v.readable))
        {
            // The position still moves on, so the voice stays in time and picks up at the right
            // frame when the data arrives.
            v.underrun = true;
            outLeft[done * stride] = 0.0f;
            if (v.stereo)
                outRight[done * stride] = 0.0f;
        }
        else
        {
            const float l0 = data.left(i);
            const float l1 = nextInside ? data.left(next) : 0.0f;
            outLeft[done * stride] = l0 + f * (l1 - l0);
            if (v.stereo)
            {
                const float r0 = data.right(i);
                const float r1 = nextInside ? data.right(next) : 0.0f;
                outRight[done * stride] = r0 + f * (r1 - r0);
            }
        }
        pos += inc * v.direction;
    }
    v.position = pos;
    return done;
}

// One control chunk of one voice: modulation, frames into its lanes of the
// batch, the volume envelope. Returns false when the voice adds nothing to
// this chunk (not started yet).
bool InstrumentVoicePool::prepareChunk(Voice& v, int length, LaneBatch& batch) noexcept
{
    // The note starts in a later chunk, so both counters move closer by one chunk. releaseAt is
    // never set below startDelay, so it cannot expire first.
    if (v.startDelay >= length)
    {
        v.startDelay -= length;
        if (v.releaseAt >= 0)
            v.releaseAt = std::max(0, v.releaseAt - length);
        return false;
    }
    const InstrumentRegion& r = v.program->region(v.regionIndex);
    const int from = v.startDelay;
    v.startDelay = 0;
    const int count = length - from;

    // Modulation at the start of the chunk.
    const double modValue = v.mod.level;
    const double lfo0 = v.lfos[0].value();
    const double lfo1 = v.lfos[1].value();
    v.mod.fill(nullptr, count);
    v.lfos[0].advance(count);
    v.lfos[1].advance(count);
    const double pitchCents = modValue * v.modToPitchCents + lfo0 * r.lfos[0].toPitchCents +
                              lfo1 * r.lfos[1].toPitchCents + channelBendCents[v.channel];
    const double increment =
        pitchCents != 0.0 ? v.baseIncrement * std::exp2(pitchCents / 1200.0) : v.baseIncrement;
    const double volumeDb = lfo0 * r.lfos[0].toVolumeDb + lfo1 * r.lfos[1].toVolumeDb;
    const float lfoGain = volumeDb != 0.0 ? static_cast<float>(std::pow(10.0, volumeDb / 20.0)) : 1.0f;
    if (v.filterType != 0 && v.filterModulated)
        setFilter(v, modValue * v.modToCutoffCents + lfo0 * r.lfos[0].toCutoffCents +
                         lfo1 * r.lfos[1].toCutoffCents);

    // renderAdd has made sure that one lane for mono, or two for stereo, are free from here.
    const int lane = batch.used;
    const int lanes = v.stereo ? 2 : 1;

    // The common case goes to the vector kernel: the whole chunk, forward,
    // inside the loop or sample, in one envelope segment, no release in it.
    if (vectorKernel && from == 0 && v.direction > 0 && !v.bidirectional &&
        !(v.releaseAt >= 0 && v.releaseAt < length) && v.amp.stage != Envelope::Done &&
        v.amp.remaining >= length)
    {
        const double boundary = v.looping ? v.loopEnd : v.endFrame;
        // The margin of two frames covers the neighbour that interpolation reads and, for 24-bit
        // frames, the extra byte that the kernel's four-byte loads take in. A streamed voice must
        // also stay that far within the frames already readable, so vector lanes never underrun.
        if (v.position + increment * length < boundary - 2.0 &&
            (v.stream == nullptr || v.position + increment * length < static_cast<double>(v.readable) - 2.0))
        {
            // Position as a whole frame plus a 32.32 phase counted from it: 1000.25 becomes base
            // 1000 and phase 0.25 * 2^32. The lane's data pointer includes base.
            const int64_t base = static_cast<int64_t>(v.position);
            const uint64_t step = static_cast<uint64_t>(increment * 4294967296.0);
            const uint64_t phase =
                static_cast<uint64_t>((v.position - static_cast<double>(base)) * 4294967296.0);
            const float level = static_cast<float>(v.amp.level);
            // One formula, e * multiply + add, serves both kinds of ramp: an exponential segment
            // has add 0, a linear or flat one has multiply 1. It holds only because the chunk lies
            // in a single envelope segment.
            const float multiply = v.amp.exponential ? static_cast<float>(v.amp.step) : 1.0f;
            const float add = v.amp.exponential ? 0.0f : static_cast<float>(v.amp.step);
            for (int c = 0; c < lanes; ++c)
            {
                LaneBatch::Lane& l = batch.lanes[lane + c];
                l.voice = &v;
                l.channel = c;
                l.from = 0;
                l.count = length;
                l.vector = true;
                l.data = v.frames + static_cast<size_t>(base) * v.frameBytes +
                         static_cast<size_t>(c) * bytesPerSample(v.format);
                l.stride = v.frameBytes;
                l.format = v.format;
                l.phase = phase;
                l.step = step;
                l.envelopeLevel = level;
                l.envelopeMultiply = multiply;
                l.envelopeAdd = add;
                const bool toLeft = !v.stereo || c == 0;
                const bool toRight = !v.stereo || c == 1;
                // A mono lane feeds both sides with their own gains; a stereo lane feeds only its
                // own side.
                l.gainLeft = toLeft ? v.gainLeft * lfoGain * channelGainLeft[v.channel] : 0.0f;
                l.gainRight = toRight ? v.gainRight * lfoGain * channelGainRight[v.channel] : 0.0f;
            }
            // Moved on here although the frames are read at the flush; the lane holds its own copy
            // of the old phase. The same fixed-point sum is used, so the next chunk starts where
            // the kernel stops.
            v.position = static_cast<double>(base) +
                         static_cast<double>(phase + step * static_cast<uint64_t>(length)) / 4294967296.0;
            // The next chunk's first frames, asked for now: hundreds of voices
            // reading memory of their own are more streams than the hardware
            // prefetcher follows.
            __builtin_prefetch(v.frames + (static_cast<size_t>(v.position) + 16) * v.frameBytes);
            v.amp.fill(nullptr, length);
            if (v.releaseAt >= 0)
                v.releaseAt -= length;
            // The lane stays in the batch and still sounds. The slot cannot be taken again before
            // the flush, as voices start only in noteOn and noteOff.
            if (v.amp.stage == Envelope::Done)
                stopVoice(v);
            batch.used += lanes;
            batch.vectorLanes += lanes;
            return true;
        }
    }

    // Lanes are interleaved: sample i of a lane is at x[i * width + lane], so a stereo voice's
    // right channel starts one float after its left.
    float* x = batch.x + lane;
    int produced = readFrames(v, increment, count, x + from * LaneBatch::width,
                              x + 1 + from * LaneBatch::width, LaneBatch::width);

    // The envelope, released at its exact sample.
    float* envelope = batch.envelope[lane];
    int sounding = 0;
    // The release falls among the frames just read. The envelope is filled up to that sample,
    // switched to Release and filled on: with from 0 and releaseAt 10, values 0 to 9 belong to the
    // held note and value 10 is the first of the release.
    if (v.releaseAt >= 0 && v.releaseAt < from + produced)
    {
        const int before = std::max(0, v.releaseAt - from);
        sounding = v.amp.fill(envelope + from, before);
        if (sounding == before)
        {
            releaseVoice(v);
            sounding += v.amp.fill(envelope + from + before, produced - before);
        }
        v.releaseAt = -1;
    }
    else
    {
        sounding = v.amp.fill(envelope + from, produced);
        if (v.releaseAt >= 0)
            v.releaseAt -= length;
    }
    // Counted once per voice and block; renderAdd clears the flag. It has to precede stopVoice,
    // which forgets the stream.
    if (v.underrun && v.stream != nullptr && !v.underrunCounted)
    {
        v.stream->countUnderrun();
        v.underrunCounted = true;
    }
    if (sounding < produced || v.ended || v.amp.stage == Envelope::Done)
        stopVoice(v);
    // Frames read after the envelope ended are dropped, and the loops below overwrite them with
    // zeros.
    produced = sounding;

    for (int c = 0; c < lanes; ++c)
    {
        LaneBatch::Lane& l = batch.lanes[lane + c];
        l.voice = &v;
        l.vector = false;
        l.channel = c;
        l.from = from;
        l.count = produced;
        const bool toLeft = !v.stereo || c == 0;
        const bool toRight = !v.stereo || c == 1;
        l.gainLeft = toLeft ? v.gainLeft * lfoGain * channelGainLeft[v.channel] : 0.0f;
        l.gainRight = toRight ? v.gainRight * lfoGain * channelGainRight[v.channel] : 0.0f;
        if (c == 1)
            std::copy(envelope + from, envelope + from + produced, batch.envelope[lane + 1] + from);
        // Zeros before the start and after the end keep the filter exact.
        for (int i = 0; i < from; ++i)
            batch.x[i * LaneBatch::width + lane + c] = 0.0f;
        for (int i = from + produced; i < length; ++i)
            batch.x[i * LaneBatch::width + lane + c] = 0.0f;
    }
    batch.used += lanes;
    return true;
}

// Filters every lane of the batch at once (one independent filter per lane),
// then adds each lane times its envelope and gains into the outputs.
void InstrumentVoicePool::flushBatch(LaneBatch& batch, int length, float* left, float* right) noexcept
{
    constexpr int W = LaneBatch::width;
    if (batch.used == 0)
        return;
#if defined(__x86_64__)
    // The kernel is compiled per sample format and reads every lane itself, so a single lane of
    // another format, or one prepared in the slow path, sends the whole batch through the code
    // below.
    bool oneFormat = true;
    for (int l = 1; l < batch.used; ++l)
        oneFormat = oneFormat && batch.lanes[l].format == batch.lanes[0].format;
    if (batch.vectorLanes == batch.used && oneFormat)
    {
        renderVectorBatch(batch, length, left, right);
        batch.used = 0;
        batch.vectorLanes = 0;
        return;
    }
#endif
    // Lanes planned for the vector kernel are read and ramped here instead.
    for (int l = 0; l < batch.used; ++l)
    {
        LaneBatch::Lane& lane = batch.lanes[l];
        if (!lane.vector)
            continue;
        // The same phase, interpolation and ramp arithmetic as in the vector kernel, one lane at a
        // time, so apart from rounding a voice sounds alike whichever way its batch goes.
        uint64_t phase = lane.phase;
        float e = lane.envelopeLevel;
        for (int i = 0; i < length; ++i, phase += lane.step)
        {
            const size_t k = static_cast<size_t>(phase >> 32);
            const float f = static_cast<float>(phase & 0xFFFFFFFFu) * (1.0f / 4294967296.0f);
            const uint8_t* p = lane.data + k * lane.stride;
            const float here = sampleValue(lane.format, p);
            batch.x[i * W + l] = here + f * (sampleValue(lane.format, p + lane.stride) - here);
            batch.envelope[l][i] = e;
            e = e * lane.envelopeMultiply + lane.envelopeAdd;
        }
    }
    batch.vectorLanes = 0;
    // One vector holds the same sample of every lane. Its alignment means batch.x must be aligned
    // to the full vector width for the cast below.
    typedef float Lanes __attribute__((vector_size(W * sizeof(float)), aligned(W * sizeof(float))));
    Lanes b0, b1, b2, a1, a2, s1, s2;
    for (int l = 0; l < W; ++l)
    {
        if (l < batch.used)
        {
            const Voice& v = *batch.lanes[l].voice;
            const int c = batch.lanes[l].channel;
            // Each filter type becomes the same five coefficients, so one loop serves a mix of
            // types. They are read from the voice now, so they must still be those of the chunk
            // being flushed.
            if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass2Pole))
            {
                b0[l] = v.b0;
                b1[l] = v.b1;
                b2[l] = v.b2;
                a1[l] = v.a1;
                a2[l] = v.a2;
            }
            else if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass1Pole))
            {
                b0[l] = v.b0;
                b1[l] = b2[l] = a2[l] = 0.0f;
                a1[l] = v.b0 - 1.0f;
            }
            else
            {
                b0[l] = 1.0f;
                b1[l] = b2[l] = a1[l] = a2[l] = 0.0f;
            }
            s1[l] = v.z1[c];
            s2[l] = v.z2[c];
        }
        else
        {
            // Unused lanes are set to zero so that leftovers from an earlier batch and
            // uninitialised vector elements play no part in the arithmetic.
            b0[l] = b1[l] = b2[l] = a1[l] = a2[l] = s1[l] = s2[l] = 0.0f;
            for (int i = 0; i < length; ++i)
                batch.x[i * W + l] = 0.0f;
        }
    }
    Lanes* x = reinterpret_cast<Lanes*>(batch.x);
    for (int i = 0; i < length; ++i)
    {
        const Lanes in = x[i];
        // Transposed direct form II: two state values per lane carry the history from sample to
        // sample and, through z1 and z2, from chunk to chunk.
        const Lanes out = b0 * in + s1;
        s1 = b1 * in - a1 * out + s2;
        s2 = b2 * in - a2 * out;
        x[i] = out;
    }
    for (int l = 0; l < batch.used; ++l)
    {
        LaneBatch::Lane& lane = batch.lanes[l];
        Voice& v = *lane.voice;
        // Denormals die here rather than in the loop.
        v.z1[lane.channel] = std::fabs(s1[l]) < 1e-20f ? 0.0f : s1[l];
        v.z2[lane.channel] = std::fabs(s2[l]) < 1e-20f ? 0.0f : s2[l];
        const float* envelope = batch.envelope[l];
        const float gl = lane.gainLeft, gr = lane.gainRight;
        const int end = lane.from + lane.count;
        if (gr == 0.0f)
            for (int i = lane.from; i < end; ++i)
                left[i] += batch.x[i * W + l] * envelope[i] * gl;
        else if (gl == 0.0f)
            for (int i = lane.from; i < end; ++i)
                right[i] += batch.x[i * W + l] * envelope[i] * gr;
        else
            for (int i = lane.from; i < end; ++i)
            {
                const float value = batch.x[i * W + l] * envelope[i];
                left[i] += value * gl;
                right[i] += value * gr;
            }
    }
    batch.used = 0;
}

// Adds numSamples of every voice to what the buffers already hold; it does not clear them. Offsets
// given to noteOn and noteOff count from the start of the next call, and one beyond that block
// carries over to the following one.
void InstrumentVoicePool::renderAdd(float* left, float* right, int numSamples) noexcept
{
    if (numSamples <= 0 || left == nullptr || right == nullptr)
        return;
    // A streamed sample's voices see what its reader has filled by now, once
    // a block, and tell it how far they have come.
    for (Voice& v : voices)
        if (v.active && v.stream != nullptr)
        {
            const int64_t readable = v.stream->readableFrames();
            const int64_t frames = v.stream->totalFrames();
            v.readable = readable < frames ? (readable > 0 ? readable : 0) : frames;
            v.underrun = false;
            v.underrunCounted = false;
            v.stream->voiceReached(static_cast<int64_t>(v.position));
        }
    for (int at = 0; at < numSamples; at += controlSamples)
    {
        const int length = std::min(controlSamples, numSamples - at);
        for (Voice& v : voices)
        {
            if (!v.active)
                continue;
            // A stereo voice needs two lanes in one batch, so the batch may be flushed with one
            // lane unused.
            if (batch.used + (v.stereo ? 2 : 1) > LaneBatch::width)
                flushBatch(batch, length, left + at, right + at);
            prepareChunk(v, length, batch);
        }
        // Every chunk ends with an empty batch. The lanes' samples count from this chunk's start,
        // and the next prepareChunk may change the filter coefficients they still need.
        flushBatch(batch, length, left + at, right + at);
    }
}

#if defined(__x86_64__)
#include <immintrin.h>

namespace
{
// Source for unused lanes: their phase and step are 0, so they keep reading the first two frames.
alignas(32) const float silentFrames[64] = {};

// Eight lanes' reading, filtering and envelope state, a sample at a time.
// F: the format of every lane's frames; packed: every lane reads a mono
// sample (a frame and the next are neighbours).
template <SampleFormat F, bool packed> struct VectorLanes
{
    __m256i fraction, fractionStep; // the low 32 bits of each lane's phase and step
    __m256 b0, b1, b2, a1, a2, s1, s2, envelope, envelopeMultiply, envelopeAdd;
    const uint8_t* data[8];
    uint64_t phase[8];
    uint64_t step[8];
    uint32_t stride[8];

    // Each lane's frame and the next as one 64-bit value: the frame's 32 bits
    // low, the next's high (float bits, or 24-bit points sign-extended).
    __attribute__((always_inline)) inline long long pairAt(int l) const noexcept
    {
        // The high half of the phase is the whole frame count from data, the low half the
        // fraction. For a packed lane the stride is settled at compile time.
        const uint8_t* p = data[l] + (phase[l] >> 32) * (packed ? bytesPerSample(F) : stride[l]);
        long long pair;
        if constexpr (F == SampleFormat::Float32 && packed)
            std::memcpy(&pair, p, sizeof pair);
        else
        {
            uint32_t here, following;
            std::memcpy(&here, p, sizeof here);
            std::memcpy(&following, p + stride[l], sizeof following);
            if constexpr (F == SampleFormat::Int24)
            {
                // Four bytes were loaded for a three-byte frame. Shifting left by 8 drops the
                // extra byte and shifting back fills in the sign: 0xFFFFFF becomes -1.
                here = static_cast<uint32_t>(static_cast<int32_t>(here << 8) >> 8);
                following = static_cast<uint32_t>(static_cast<int32_t>(following << 8) >> 8);
            }
            pair = static_cast<long long>(static_cast<uint64_t>(following) << 32 | here);
        }
        return pair;
    }

    // 16-bit lanes: the frame in the low 16 bits, the next in the high.
    __attribute__((always_inline)) inline int32_t packedAt(int l) const noexcept
    {
        const uint8_t* p = data[l] + (phase[l] >> 32) * (packed ? 2u : stride[l]);
        if constexpr (packed)
        {
            int32_t both;
            std::memcpy(&both, p, sizeof both);
            return both;
        }
        else
        {
            uint16_t here, following;
            std::memcpy(&here, p, sizeof here);
            std::memcpy(&following, p + stride[l], sizeof following);
            return static_cast<int32_t>(static_cast<uint32_t>(following) << 16 | here);
        }
    }

    // Produces one output sample for all eight lanes: read and interpolate, filter, apply the
    // envelope, and move every state on by one. The gains are left to the caller.
    __attribute__((target("avx2,fma"), always_inline)) inline __m256 next() noexcept
    {
        __m256 here, following;
        if constexpr (F == SampleFormat::Int16)
        {
            // (plain loads: gathers are slower on the processors this runs on)
            const __m256i both = _mm256_setr_epi32(packedAt(0), packedAt(1), packedAt(2), packedAt(3),
                                                   packedAt(4), packedAt(5), packedAt(6), packedAt(7));
            for (int l = 0; l < 8; ++l)
                phase[l] += step[l];
            const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
            here =
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(both, 16), 16)), scale);
            following = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(both, 16)), scale);
        }
        else
        {
            const __m256i evenFloats = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
            // Each lane's frame and the next as one 64-bit value (plain
            // loads: gathers are slower on the processors this runs on).
            long long pair[8];
            for (int l = 0; l < 8; ++l)
            {
                pair[l] = pairAt(l);
                phase[l] += step[l];
            }
            const __m256 pairs0 = _mm256_castsi256_ps(_mm256_set_epi64x(pair[3], pair[2], pair[1], pair[0]));
            const __m256 pairs1 = _mm256_castsi256_ps(_mm256_set_epi64x(pair[7], pair[6], pair[5], pair[4]));
            // Each pair holds frame, next: even values are the frames, odd the next ones.
            const __m256 p0 = _mm256_permutevar8x32_ps(pairs0, evenFloats);
            const __m256 p1 = _mm256_permutevar8x32_ps(pairs1, evenFloats);
            // p0 now holds the frames of lanes 0-3 and then their neighbours, p1 the same for
            // lanes 4-7. Selector 0x20 joins the two low halves, 0x31 the two high ones.
            here = _mm256_permute2f128_ps(p0, p1, 0x20);
            following = _mm256_permute2f128_ps(p0, p1, 0x31);
            if constexpr (F == SampleFormat::Int24)
            {
                const __m256 scale = _mm256_set1_ps(1.0f / 8388608.0f);
                here = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(here)), scale);
                following = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_castps_si256(following)), scale);
            }
        }
        // The fraction: the low 32 bits of the phase, whose additions wrap
        // exactly as the full phase's do (its top 24 bits are used).
        const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fraction, 8)),
                                       _mm256_set1_ps(1.0f / 16777216.0f));
        fraction = _mm256_add_epi32(fraction, fractionStep);
        const __m256 x = _mm256_fmadd_ps(f, _mm256_sub_ps(following, here), here);

        const __m256 y = _mm256_fmadd_ps(b0, x, s1);
        s1 = _mm256_fnmadd_ps(a1, y, _mm256_fmadd_ps(b1, x, s2));
        s2 = _mm256_fnmadd_ps(a2, y, _mm256_mul_ps(b2, x));
        const __m256 value = _mm256_mul_ps(y, envelope);
        // Moved on after use, so the first sample gets envelopeLevel itself.
        envelope = _mm256_fmadd_ps(envelope, envelopeMultiply, envelopeAdd);
        return value;
    }
};

// Element k of the result: the sum of the lanes of v[k].
__attribute__((target("avx2,fma"), always_inline)) inline __m256 sumLanes(const __m256* v) noexcept
{
    const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
    const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
    // a holds the sums of v[0..3] over lanes 0-3, then over lanes 4-7; b likewise for v[4..7].
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}
} // namespace

// The batch with every lane in the common case, eight lanes at a time:
// gathered linear interpolation, the filters, envelope ramps, gains and the
// sum into the outputs. Audio thread.
void InstrumentVoicePool::renderVectorBatch(LaneBatch& batch, int length, float* left, float* right) noexcept
{
    const SampleFormat format = batch.lanes[0].format;
    // Packed means that frames follow one another without a second channel between them; one
    // stereo lane is enough to make it false.
    bool packed = true;
    for (int l = 0; l < batch.used; ++l)
        packed = packed && batch.lanes[l].stride == bytesPerSample(format);
    switch (format)
    {
    case SampleFormat::Int16:
        return packed ? renderVectorLanes<SampleFormat::Int16, true>(batch, length, left, right)
                      : renderVectorLanes<SampleFormat::Int16, false>(batch, length, left, right);
    case SampleFormat::Int24:
        return renderVectorLanes<SampleFormat::Int24, false>(batch, length, left, right);
    default:
        return packed ? renderVectorLanes<SampleFormat::Float32, true>(batch, length, left, right)
                      : renderVectorLanes<SampleFormat::Float32, false>(batch, length, left, right);
    }
}

template <SampleFormat F, bool packed>
__attribute__((target("avx2,fma"))) void
InstrumentVoicePool::renderVectorLanes(LaneBatch& batch, int length, float* left, float* right) noexcept
{
    // The vectors below hold eight floats and the arrays in VectorLanes eight entries, so this
    // code needs LaneBatch::width to be 8.
    constexpr int W = LaneBatch::width;
    alignas(32) int64_t step[W];
    alignas(32) int64_t phase[W];
    alignas(32) float c[7][W];
    alignas(32) float level[W], multiply[W], add[W], gainLeft[W], gainRight[W];
    for (int l = 0; l < W; ++l)
    {
        if (l < batch.used)
        {
            const LaneBatch::Lane& lane = batch.lanes[l];
            const Voice& v = *lane.voice;
            step[l] = static_cast<int64_t>(lane.step);
            phase[l] = static_cast<int64_t>(lane.phase);
            // The mapping has to match the one in flushBatch, as a voice can go through either
            // from one chunk to the next with the same filter state.
            if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass2Pole))
            {
                c[0][l] = v.b0;
                c[1][l] = v.b1;
                c[2][l] = v.b2;
                c[3][l] = v.a1;
                c[4][l] = v.a2;
            }
            else if (v.filterType == static_cast<uint8_t>(InstrumentFilterType::LowPass1Pole))
            {
                c[0][l] = v.b0;
                c[1][l] = c[2][l] = c[4][l] = 0.0f;
                c[3][l] = v.b0 - 1.0f;
            }
            else
            {
                c[0][l] = 1.0f;
                c[1][l] = c[2][l] = c[3][l] = c[4][l] = 0.0f;
            }
            c[5][l] = v.z1[lane.channel];
            c[6][l] = v.z2[lane.channel];
            level[l] = lane.envelopeLevel;
            multiply[l] = lane.envelopeMultiply;
            add[l] = lane.envelopeAdd;
            gainLeft[l] = lane.gainLeft;
            gainRight[l] = lane.gainRight;
        }
        else
        {
            step[l] = 0;
            phase[l] = 0;
            for (int k = 0; k < 7; ++k)
                c[k][l] = 0.0f;
            level[l] = multiply[l] = add[l] = gainLeft[l] = gainRight[l] = 0.0f;
        }
    }
    alignas(32) uint32_t low[W], lowStep[W];
    for (int l = 0; l < W; ++l)
    {
        low[l] = static_cast<uint32_t>(phase[l]);
        lowStep[l] = static_cast<uint32_t>(step[l]);
    }
    const __m256i fraction = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
    const __m256i fractionStep = _mm256_load_si256(reinterpret_cast<const __m256i*>(lowStep));
    const __m256 b0 = _mm256_load_ps(c[0]), b1 = _mm256_load_ps(c[1]), b2 = _mm256_load_ps(c[2]);
    const __m256 a1 = _mm256_load_ps(c[3]), a2 = _mm256_load_ps(c[4]);
    __m256 s1 = _mm256_load_ps(c[5]), s2 = _mm256_load_ps(c[6]);
    __m256 envelope = _mm256_load_ps(level);
    const __m256 envelopeMultiply = _mm256_load_ps(multiply), envelopeAdd = _mm256_load_ps(add);
    const __m256 gl = _mm256_load_ps(gainLeft), gr = _mm256_load_ps(gainRight);
    // Filled in the order in which VectorLanes declares its members; the last four arrays are set
    // in the loop below.
    VectorLanes<F, packed> lanes{fraction, fractionStep,     b0,          b1, b2, a1, a2, s1, s2,
                                 envelope, envelopeMultiply, envelopeAdd, {}, {}, {}, {}};
    for (int l = 0; l < W; ++l)
    {
        // Unused lanes need a readable address, since next loads from all eight.
        lanes.data[l] = l < batch.used ? batch.lanes[l].data : reinterpret_cast<const uint8_t*>(silentFrames);
        lanes.phase[l] = static_cast<uint64_t>(phase[l]);
        lanes.step[l] = static_cast<uint64_t>(step[l]);
        lanes.stride[l] = l < batch.used ? batch.lanes[l].stride : static_cast<uint32_t>(bytesPerSample(F));
    }
    int i = 0;
    for (; i + 8 <= length; i += 8)
    {
        __m256 l[8], r[8];
        for (int k = 0; k < 8; ++k)
        {
            const __m256 value = lanes.next();
            l[k] = _mm256_mul_ps(value, gl);
            r[k] = _mm256_mul_ps(value, gr);
        }
        _mm256_storeu_ps(left + i, _mm256_add_ps(_mm256_loadu_ps(left + i), sumLanes(l)));
        _mm256_storeu_ps(right + i, _mm256_add_ps(_mm256_loadu_ps(right + i), sumLanes(r)));
    }
    for (; i < length; ++i)
    {
        const __m256 value = lanes.next();
        // The first hadd leaves pairs of left sums and pairs of right sums in each half, the
        // second reduces them to left and right, and adding the halves gives left in element 0 and
        // right in element 1.
        const __m256 sums = _mm256_hadd_ps(_mm256_mul_ps(value, gl), _mm256_mul_ps(value, gr));
        const __m256 pairs = _mm256_hadd_ps(sums, sums);
        const __m128 total = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
        left[i] += _mm_cvtss_f32(total);
        right[i] += _mm_cvtss_f32(_mm_shuffle_ps(total, total, 1));
    }
    s1 = lanes.s1;
    s2 = lanes.s2;
    alignas(32) float state1[W], state2[W];
    _mm256_store_ps(state1, s1);
    _mm256_store_ps(state2, s2);
    // State goes back to the voices, also to one already stopped in prepareChunk, whose slot is
    // still intact. Values under 1e-20 become 0 so that a fading filter does not sink into
    // denormals, which are slow to compute with.
    for (int l = 0; l < batch.used; ++l)
    {
        Voice& v = *batch.lanes[l].voice;
        const int ch = batch.lanes[l].channel;
        v.z1[ch] = std::fabs(state1[l]) < 1e-20f ? 0.0f : state1[l];
        v.z2[ch] = std::fabs(state2[l]) < 1e-20f ? 0.0f : state2[l];
    }
}
#endif
