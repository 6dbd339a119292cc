#include "render/instrument/InstrumentVoicePool.h"

#include "loaders/SampleStream.h"

#include <algorithm>
#include <cmath>

namespace
{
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
        if (t >= 0 && t < ModulatorSums::count)
            sums.value[t] +=
                m.amount * curveOf(m.source, key, velocity) * curveOf(m.amountSource, key, velocity);
    }
    return sums;
}

double keyScaled(double samples, double perKeyTimecents, int key) noexcept
{
    if (perKeyTimecents == 0.0)
        return samples;
    return samples * std::exp2(perKeyTimecents * (60 - key) / 1200.0);
}
} // namespace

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
    v.baseIncrement = sample.sampleRate / outputRate * std::exp2(cents / 1200.0);

    const double vel = velocity / 127.0;
    const double velocityGain = (1.0 - r.ampVelocityTrack) + r.ampVelocityTrack * vel * vel;
    const double gain =
        std::pow(10.0, (r.gainDb + mods[T::GainDb]) / 20.0) * r.amplitude * std::max(0.0, velocityGain);
    const double pan = std::max(-1.0, std::min(1.0, r.pan + mods[T::Pan]));
    v.gainLeft = static_cast<float>(gain * std::min(1.0, 1.0 - pan));
    v.gainRight = static_cast<float>(gain * std::min(1.0, 1.0 + pan));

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
        v.filterQ = std::max(0.5, std::pow(10.0, (resonance - 3.01) / 20.0));
        v.filterModulated =
            v.modToCutoffCents != 0.0 || r.lfos[0].toCutoffCents != 0.0 || r.lfos[1].toCutoffCents != 0.0;
        setFilter(v, 0.0);
    }
}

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
