#include "render/NativeSampler.h"

#include "loaders/InstrumentLoader.h"
#include "loaders/WavReader.h"

#include <cmath>
#include <limits>
#include <utility>

namespace
{

// The smaller of the value and hi, then the larger of that and lo: a value
// that is not a number ends at hi.
inline float limit(float value, float lo, float hi) noexcept
{
    const float upper = value < hi ? value : hi;
    return upper > lo ? upper : lo;
}

// Truncation toward zero to 32 bits; values outside the range saturate and
// not-a-number gives 0, where a plain cast would be undefined.
inline int32_t truncateToInt32(double value) noexcept
{
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

inline int32_t frameCount(const OrvanelSampleBuffer& buffer) noexcept
{
    const size_t size = buffer.left.size();
    return size > static_cast<size_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(size);
}

// Where the voice's samples go: both channels, one of them, the average of
// both into channel 0 (mono device), or nowhere (null pointers) while the
// voice still advances.
enum class Output
{
    stereo,
    leftOnly,
    rightOnly,
    mono,
    none
};

struct VoiceBlock
{
    const float* left;
    const float* right;
    float volume;
    float gainLeft;
    float gainRight;
    float* out0;
    float* out1;
};

template <Output mode> inline void emit(const VoiceBlock& b, int i, float l, float r) noexcept
{
    if constexpr (mode == Output::stereo)
    {
        b.out0[i] += l;
        b.out1[i] += r;
    }
    else if constexpr (mode == Output::leftOnly)
    {
        b.out0[i] += l;
        (void)r;
    }
    else if constexpr (mode == Output::rightOnly)
    {
        b.out1[i] += r;
        (void)l;
    }
    else if constexpr (mode == Output::mono)
    {
        b.out0[i] += (r + l) * 0.5f;
    }
    else
    {
        (void)b;
        (void)i;
        (void)l;
        (void)r;
    }
}

// count samples of a held voice from span index first on. The caller has made
// sure the read position stays below the last frame for all of them, so both
// interpolation frames exist and no per-sample check is needed.
template <Output mode>
inline double runHeld(const VoiceBlock& b, double position, double increment, float env, int first,
                      int count) noexcept
{
    const float* const left = b.left;
    const float* const right = b.right;
    const float volume = b.volume;
    const float gainLeft = b.gainLeft;
    const float gainRight = b.gainRight;
    const int end = first + count;
    for (int i = first; i < end; ++i)
    {
        if constexpr (mode != Output::none)
        {
            const int32_t k = static_cast<int32_t>(position);
            const float frac = static_cast<float>(position - k);
            float lv = left[k];
            lv = frac * (left[k + 1] - lv) + lv;
            float rv = right[k];
            rv = frac * (right[k + 1] - rv) + rv;
            const float l = lv * env * volume * gainLeft;
            const float r = rv * env * volume * gainRight;
            emit<mode>(b, i, l, r);
        }
        position += increment;
    }
    return position;
}

// The same for a releasing voice: the level falls by one step per sample.
// count never exceeds the samples left in the release.
template <Output mode>
inline double runReleasing(const VoiceBlock& b, double position, double increment, int32_t& remaining,
                           float total, float startLevel, int first, int count) noexcept
{
    const float* const left = b.left;
    const float* const right = b.right;
    const float volume = b.volume;
    const float gainLeft = b.gainLeft;
    const float gainRight = b.gainRight;
    int32_t rem = remaining;
    const int end = first + count;
    for (int i = first; i < end; ++i)
    {
        if constexpr (mode != Output::none)
        {
            const float env = static_cast<float>(rem) / total * startLevel;
            const int32_t k = static_cast<int32_t>(position);
            const float frac = static_cast<float>(position - k);
            float lv = left[k];
            lv = frac * (left[k + 1] - lv) + lv;
            float rv = right[k];
            rv = frac * (right[k + 1] - rv) + rv;
            const float l = lv * env * volume * gainLeft;
            const float r = rv * env * volume * gainRight;
            emit<mode>(b, i, l, r);
        }
        --rem;
        position += increment;
    }
    remaining = rem;
    return position;
}

// How many samples from here on are certain to read below endPosition. Each
// accumulated addition errs by at most half an ulp of a value below
// endPosition + increment; the bound below doubles that allowance.
inline int64_t samplesSafelyBelow(double position, double increment, double endPosition) noexcept
{
    const double step =
        increment + (endPosition + increment) * (2.0 * std::numeric_limits<double>::epsilon());
    const double q = (endPosition - position) / step;
    return q >= 2147483647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int64_t>(q);
}

// Renders one voice for numSamples samples; returns false when it ended.
// Covers the usual case: a finite, positive increment and a position that
// started at 0, so every read position is in [0, endPosition).
template <Output mode>
bool renderVoiceFast(SamplerVoice& v, const VoiceBlock& b, int32_t frames, int numSamples) noexcept
{
    const double endPosition = static_cast<double>(frames - 1);
    const double increment = v.increment;
    double position = v.position;
    int i = 0;
    bool alive = true;
    while (i < numSamples)
    {
        if (position >= endPosition)
        {
            alive = false;
            break;
        }
        int64_t run = numSamples - i;
        if (v.releasing)
        {
            if (v.releaseRemaining <= 0)
            {
                alive = false;
                break;
            }
            if (v.releaseRemaining < run)
                run = v.releaseRemaining;
        }
        // At least one sample is safe: the position was just found below the end.
        const int64_t safe = samplesSafelyBelow(position, increment, endPosition);
        if (safe < run)
            run = safe > 1 ? safe : 1;
        const int count = static_cast<int>(run);
        if (v.releasing)
        {
            const float total = static_cast<float>(v.releaseTotal > 1 ? v.releaseTotal : 1);
            position = runReleasing<mode>(b, position, increment, v.releaseRemaining, total,
                                          v.releaseStartLevel, i, count);
        }
        else
        {
            position = runHeld<mode>(b, position, increment, v.velocity, i, count);
        }
        i += count;
    }
    v.position = position;
    return alive;
}

// The same rules sample by sample, for voices whose increment is not a finite
// positive number (a device rate of 0, a negative or not-a-number rate): the
// read position may then leave the sample, and frames outside it read as 0.
template <Output mode>
bool renderVoiceChecked(SamplerVoice& v, const VoiceBlock& b, int32_t frames, int numSamples) noexcept
{
    const double endPosition = static_cast<double>(frames - 1);
    for (int i = 0; i < numSamples; ++i)
    {
        if (v.position >= endPosition)
            return false;
        float env = v.velocity;
        if (v.releasing)
        {
            if (v.releaseRemaining <= 0)
                return false;
            env = static_cast<float>(v.releaseRemaining) /
                  static_cast<float>(v.releaseTotal > 1 ? v.releaseTotal : 1) * v.releaseStartLevel;
            --v.releaseRemaining;
        }
        const bool inRange = v.position >= 0.0 && v.position < 2147483647.0;
        const int32_t k = inRange ? static_cast<int32_t>(v.position) : -1;
        const float frac = inRange ? static_cast<float>(v.position - k) : 0.0f;
        float lv = 0.0f;
        float rv = 0.0f;
        if (k >= 0 && k < frames)
        {
            lv = b.left[k];
            rv = b.right[k];
            if (k + 1 < frames)
            {
                lv = frac * (b.left[k + 1] - lv) + lv;
                rv = frac * (b.right[k + 1] - rv) + rv;
            }
        }
        const float l = lv * env * b.volume * b.gainLeft;
        const float r = rv * env * b.volume * b.gainRight;
        emit<mode>(b, i, l, r);
        v.position += v.increment;
    }
    return true;
}

template <Output mode>
bool renderVoice(SamplerVoice& v, const VoiceBlock& b, int32_t frames, int numSamples) noexcept
{
    const bool regular =
        v.increment > 0.0 && v.increment <= std::numeric_limits<double>::max() && v.position >= 0.0;
    return regular ? renderVoiceFast<mode>(v, b, frames, numSamples)
                   : renderVoiceChecked<mode>(v, b, frames, numSamples);
}

} // namespace

NativeSampler::NativeSampler()
{
    spareTracks.reserve(spareTrackRecords);
    refillSpareTracks();
}

NativeSampler::~NativeSampler() = default;

void NativeSampler::resetVoice(SamplerVoice& voice) noexcept
{
    voice.active = false;
    voice.releasing = false;
    voice.note = -1;
    voice.position = 0.0;
    voice.increment = 1.0;
    voice.velocity = 0.0f;
    voice.releaseStartLevel = 0.0f;
    voice.releaseRemaining = 0;
    voice.releaseTotal = 0;
    voice.sample.reset();
}

void NativeSampler::resetAllVoices(SamplerTrack& track) noexcept
{
    for (SamplerVoice& voice : track.voices)
        resetVoice(voice);
    track.activeVoices = 0;
}

SamplerTrack* NativeSampler::findTrack(int32_t trackId) noexcept
{
    const auto it = tracks.find(trackId);
    return it == tracks.end() ? nullptr : &it->second;
}

SamplerTrack* NativeSampler::getOrCreateTrack(int32_t trackId) noexcept
{
    const auto it = tracks.lower_bound(trackId);
    if (it != tracks.end() && it->first == trackId)
        return &it->second;
    if (!spareTracks.empty())
    {
        TrackMap::node_type node = std::move(spareTracks.back());
        spareTracks.pop_back();
        node.key() = trackId;
        return &tracks.insert(it, std::move(node))->second;
    }
    try
    {
        return &tracks.emplace_hint(it, trackId, SamplerTrack{})->second;
    }
    catch (...)
    {
        return nullptr;
    }
}

void NativeSampler::refillSpareTracks()
{
    size_t missing = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        missing = spareTrackRecords - spareTracks.size();
    }
    if (missing == 0)
        return;
    // Allocated without the mutex; handed over under it.
    std::vector<TrackMap::node_type> fresh;
    fresh.reserve(missing);
    TrackMap scratch;
    for (size_t i = 0; i < missing; ++i)
    {
        scratch.emplace(0, SamplerTrack{});
        fresh.push_back(scratch.extract(scratch.begin()));
    }
    std::lock_guard<std::mutex> lock(mutex);
    while (!fresh.empty() && spareTracks.size() < spareTrackRecords)
    {
        spareTracks.push_back(std::move(fresh.back()));
        fresh.pop_back();
    }
}

void NativeSampler::noteOn(int32_t trackId, int32_t note, float velocity, double deviceSampleRate) noexcept
{
    std::lock_guard<std::mutex> lock(mutex);
    SamplerTrack* track = getOrCreateTrack(trackId);
    if (track == nullptr || !track->sample || !track->sample->isValid())
        return;

    SamplerVoice* voice = nullptr;
    for (SamplerVoice& candidate : track->voices)
    {
        if (!candidate.active)
        {
            voice = &candidate;
            ++track->activeVoices;
            break;
        }
    }
    if (voice == nullptr)
    {
        // All busy: take the voices in turn, cut off without a fade.
        voice = &track->voices[track->stealCounter % SamplerTrack::numVoices];
        ++track->stealCounter;
    }

    voice->active = true;
    voice->releasing = false;
    voice->note = note;
    voice->position = 0.0;
    voice->velocity = limit(velocity, 0.0f, 1.0f);
    voice->releaseStartLevel = 0.0f;
    voice->releaseRemaining = 0;
    voice->releaseTotal = 0;
    // A taken voice already plays this very buffer (see the header), so this
    // never drops the last reference of another one.
    voice->sample = track->sample;
    const double semitones = static_cast<double>(static_cast<int64_t>(note) - track->rootKey);
    voice->increment =
        static_cast<double>(track->sample->sampleRate) * std::pow(2.0, semitones / 12.0) / deviceSampleRate;
}

void NativeSampler::noteOff(int32_t trackId, int32_t note, double deviceSampleRate) noexcept
{
    std::lock_guard<std::mutex> lock(mutex);
    SamplerTrack* track = findTrack(trackId);
    if (track == nullptr)
        return;
    const int32_t releaseSamples = truncateToInt32(deviceSampleRate * releaseSeconds);
    for (SamplerVoice& voice : track->voices)
    {
        if (voice.active && voice.note == note && !voice.releasing)
        {
            voice.releaseStartLevel = voice.velocity;
            voice.releasing = true;
            voice.releaseTotal = releaseSamples;
            voice.releaseRemaining = releaseSamples;
        }
    }
}

void NativeSampler::render(float* const* outputs, int numChannels, int numSamples) noexcept
{
    if (outputs == nullptr || numChannels <= 0 || numSamples <= 0)
        return;

    std::lock_guard<std::mutex> lock(mutex);
    bool anySolo = false;
    for (const auto& entry : tracks)
    {
        if (entry.second.solo)
        {
            anySolo = true;
            break;
        }
    }

    float* const out0 = outputs[0];
    float* const out1 = numChannels >= 2 ? outputs[1] : nullptr;
    Output mode = Output::none;
    if (numChannels == 1)
        mode = out0 != nullptr ? Output::mono : Output::none;
    else if (out0 != nullptr && out1 != nullptr)
        mode = Output::stereo;
    else if (out0 != nullptr)
        mode = Output::leftOnly;
    else if (out1 != nullptr)
        mode = Output::rightOnly;

    for (auto& entry : tracks)
    {
        SamplerTrack& track = entry.second;
        // Skipped tracks keep their voices exactly where they are.
        if (track.mute || (anySolo && !track.solo) || track.activeVoices == 0)
            continue;

        const float vol = limit(track.volume, 0.0f, 2.0f);
        const float p = limit(track.pan, -1.0f, 1.0f);
        VoiceBlock block{};
        block.volume = vol;
        block.gainLeft = p > 0.0f ? 1.0f - p : 1.0f;
        block.gainRight = p < 0.0f ? 1.0f + p : 1.0f;
        block.out0 = out0;
        block.out1 = out1;

        for (SamplerVoice& voice : track.voices)
        {
            if (!voice.active)
                continue;
            const OrvanelSampleBuffer* buffer = voice.sample.get();
            bool alive = false;
            if (buffer != nullptr && buffer->isValid())
            {
                block.left = buffer->left.data();
                block.right = buffer->right.data();
                const int32_t frames = frameCount(*buffer);
                switch (mode)
                {
                case Output::stereo:
                    alive = renderVoice<Output::stereo>(voice, block, frames, numSamples);
                    break;
                case Output::leftOnly:
                    alive = renderVoice<Output::leftOnly>(voice, block, frames, numSamples);
                    break;
                case Output::rightOnly:
                    alive = renderVoice<Output::rightOnly>(voice, block, frames, numSamples);
                    break;
                case Output::mono:
                    alive = renderVoice<Output::mono>(voice, block, frames, numSamples);
                    break;
                case Output::none:
                    alive = renderVoice<Output::none>(voice, block, frames, numSamples);
                    break;
                }
                if (!alive)
                {
                    // The track still holds this buffer: dropping the voice's
                    // reference here never frees it.
                    resetVoice(voice);
                    --track.activeVoices;
                }
            }
        }
    }
}

void NativeSampler::createTrack(int32_t trackId)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        getOrCreateTrack(trackId);
    }
    refillSpareTracks();
}

void NativeSampler::clearTrack(int32_t trackId)
{
    SampleBufferPtr released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        SamplerTrack* track = findTrack(trackId);
        if (track == nullptr)
            return;
        resetAllVoices(*track);
        released = std::move(track->sample);
        track->sample.reset();
    }
    // released goes here, on the host thread, outside the mutex.
}

void NativeSampler::allVoicesOff()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : tracks)
        resetAllVoices(entry.second);
}

void NativeSampler::setTrackVolume(int32_t trackId, float volume)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (SamplerTrack* track = getOrCreateTrack(trackId))
            track->volume = limit(volume, 0.0f, 2.0f);
    }
    refillSpareTracks();
}

void NativeSampler::setTrackPan(int32_t trackId, float pan)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (SamplerTrack* track = getOrCreateTrack(trackId))
            track->pan = limit(pan, -1.0f, 1.0f);
    }
    refillSpareTracks();
}

void NativeSampler::setTrackMute(int32_t trackId, bool mute)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (SamplerTrack* track = getOrCreateTrack(trackId))
            track->mute = mute;
    }
    refillSpareTracks();
}

void NativeSampler::setTrackSolo(int32_t trackId, bool solo)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (SamplerTrack* track = getOrCreateTrack(trackId))
            track->solo = solo;
    }
    refillSpareTracks();
}

void NativeSampler::installSample(int32_t trackId, SampleBufferPtr sample, int32_t rootKey)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        SamplerTrack* track = getOrCreateTrack(trackId);
        if (track != nullptr)
        {
            track->rootKey = rootKey;
            // The voices go first, so none of them outlives the old buffer;
            // the old buffer itself is swapped out and freed below.
            resetAllVoices(*track);
            track->sample.swap(sample);
        }
    }
    sample.reset();
    refillSpareTracks();
}

bool NativeSampler::loadInstrumentIntoTrack(int32_t trackId, const char* path, int32_t rootKey,
                                            std::string& error)
{
    LoadedInstrument loaded;
    if (!loadInstrumentFile(path, rootKey, loaded, error))
        return false;
    if (!loaded.sample || !loaded.sample->isValid())
    {
        error = "Instrument loader returned no valid sample data.";
        return false;
    }
    installSample(trackId, std::move(loaded.sample), loaded.rootKey);
    error.clear();
    return true;
}

bool NativeSampler::loadSampleIntoTrack(int32_t trackId, const char* path, int32_t rootKey,
                                        std::string& error)
{
    // Installed without a validity test: a file whose header rate is 0 is
    // accepted and the track stays silent, since render skips such buffers.
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    if (!readWavFile(*buffer, path, error))
        return false;
    installSample(trackId, std::move(buffer), rootKey);
    error.clear();
    return true;
}

bool NativeSampler::getTrackState(int32_t trackId, TrackState& state) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = tracks.find(trackId);
    if (it == tracks.end())
        return false;
    const SamplerTrack& track = it->second;
    state.rootKey = track.rootKey;
    state.volume = track.volume;
    state.pan = track.pan;
    state.mute = track.mute;
    state.solo = track.solo;
    state.sample = track.sample.get();
    state.stealCounter = track.stealCounter;
    for (size_t i = 0; i < track.voices.size(); ++i)
    {
        const SamplerVoice& v = track.voices[i];
        VoiceState& s = state.voices[i];
        s.active = v.active;
        s.releasing = v.releasing;
        s.note = v.note;
        s.position = v.position;
        s.increment = v.increment;
        s.velocity = v.velocity;
        s.releaseStartLevel = v.releaseStartLevel;
        s.releaseRemaining = v.releaseRemaining;
        s.releaseTotal = v.releaseTotal;
        s.sample = v.sample.get();
    }
    return true;
}

size_t NativeSampler::getNumTracks() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return tracks.size();
}
