/*
 * Keeps a map of tracks, each with a fixed set of sample voices and possibly an instrument, and
 * turns notes and channel messages into changes of voice state. Voices start in startVoice, fade
 * from startRelease and are silenced through clearVoice; activeVoices and the per-channel bit
 * masks in channelVoices have to be kept in step with them. Samples and instruments are exchanged
 * only after resetAllVoices, and the main install and clear methods hand the old ones back to the
 * caller, so that they need not be destroyed here.
 */
#include "render/sampler/NativeSampler.h"

#include "core/Clamp.h"
#include "render/sampler/SampleVoiceKernel.h"

#include "samples/SampleStream.h"

#include <limits>
#include <utility>

using samplevoice::channelIndex;
using samplevoice::clearVoice;
using samplevoice::leaveStream;

namespace
{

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
} // namespace

NativeSampler::NativeSampler()
{
    // Up to this many links can later be added without the vector allocating.
    noteLinks.reserve(reservedBlockNotes);
}

NativeSampler::~NativeSampler() = default;

// Builds a map node holding a default track and takes it out of a scratch map. The allocation
// happens here, so that adoptTrack can link the node in later without one; unlike adoptTrack, this
// may throw.
NativeSampler::TrackRecord NativeSampler::makeTrackRecord()
{
    TrackMap scratch;
    scratch.emplace(0, SamplerTrack{});
    return scratch.extract(scratch.begin());
}

// Links a prepared node in without allocating. On success the record is left empty; if the track
// already exists, the record stays with the caller, which can tell the two cases apart by that.
void NativeSampler::adoptTrack(int32_t trackId, TrackRecord& record) noexcept
{
    if (record.empty())
        return;
    const auto it = tracks.lower_bound(trackId);
    if (it != tracks.end() && it->first == trackId)
        return;
    // The key may be changed because the node is in no map at this point. The check above has
    // ruled out a duplicate, so the insert takes the node.
    record.key() = trackId;
    tracks.insert(it, std::move(record));
}

void NativeSampler::resetVoice(SamplerVoice& voice) noexcept
{
    clearVoice(voice);
}

void NativeSampler::resetAllVoices(SamplerTrack& track) noexcept
{
    for (SamplerVoice& voice : track.voices)
        resetVoice(voice);
    // Clearing a voice does not touch the track's bookkeeping, so the count and the masks are set
    // back here.
    track.activeVoices = 0;
    track.channelVoices.fill(0);
}

SamplerTrack* NativeSampler::findTrack(int32_t trackId) noexcept
{
    const auto it = tracks.find(trackId);
    return it == tracks.end() ? nullptr : &it->second;
}

// A failed allocation becomes a null pointer, since an exception leaving a noexcept function would
// end the program; callers have to test the result.
SamplerTrack* NativeSampler::getOrCreateTrack(int32_t trackId) noexcept
{
    const auto it = tracks.lower_bound(trackId);
    if (it != tracks.end() && it->first == trackId)
        return &it->second;
    try
    {
        // The position found above serves as the hint, which saves a second search of the map.
        return &tracks.emplace_hint(it, trackId, SamplerTrack{})->second;
    }
    catch (...)
    {
        return nullptr;
    }
}

// A note without a channel plays on channel 0, while the matching noteOff ends the note on
// whichever channel it sounds.
void NativeSampler::noteOn(int32_t trackId, int32_t note, float velocity, double deviceSampleRate) noexcept
{
    noteOn(trackId, 0, note, velocity, deviceSampleRate);
}

void NativeSampler::noteOff(int32_t trackId, int32_t note, double deviceSampleRate) noexcept
{
    // -1 stands for no particular channel; releaseNote then compares the note alone.
    if (SamplerTrack* track = findTrack(trackId))
        releaseNote(*track, -1, note, deviceSampleRate);
}

void NativeSampler::noteOn(int32_t trackId, int32_t channel, int32_t note, float velocity,
                           double deviceSampleRate) noexcept
{
    // An unknown track ignores the note instead of being created, so playing does not allocate a
    // track.
    if (SamplerTrack* track = findTrack(trackId))
        startVoice(*track, channelIndex(channel), note, velocity, deviceSampleRate);
}

void NativeSampler::noteOff(int32_t trackId, int32_t channel, int32_t note, double deviceSampleRate) noexcept
{
    if (SamplerTrack* track = findTrack(trackId))
        releaseNote(*track, channelIndex(channel), note, deviceSampleRate);
}

void NativeSampler::channelMessage(int32_t trackId, int status, int data1, int data2,
                                   double deviceSampleRate) noexcept
{
    if (SamplerTrack* track = findTrack(trackId))
        applyChannelMessage(*track, status, data1, data2, deviceSampleRate);
}

// Takes the first idle voice, or a busy one in turn, and sets it up from the start of the track's
// sample. Without a valid sample the note is dropped before a voice is touched. deviceSampleRate
// must not be 0, as the increment is divided by it.
void NativeSampler::startVoice(SamplerTrack& track, int32_t channel, int32_t note, float velocity,
                               double deviceSampleRate) noexcept
{
    if (!track.sample || !track.sample->isValid())
        return;

    SamplerVoice* voice = nullptr;
    for (SamplerVoice& candidate : track.voices)
    {
        if (!candidate.active)
        {
            voice = &candidate;
            // Counted only for an idle voice; one taken from another note is in the count already.
            ++track.activeVoices;
            break;
        }
    }
    if (voice == nullptr)
    {
        // All busy: take the voices in turn, cut off without a fade.
        voice = &track.voices[track.stealCounter % SamplerTrack::numVoices];
        ++track.stealCounter;
    }

    // A taken voice lets go of the stream it read.
    leaveStream(*voice);
    const size_t slot = static_cast<size_t>(voice - track.voices.data());
    // A taken voice may have belonged to another channel, so its bit is cleared in each mask
    // before it is set in one. The slot number is the bit number, which limits a track to 64
    // voices.
    for (uint64_t& mask : track.channelVoices)
        mask &= ~(uint64_t{1} << slot);
    track.channelVoices[static_cast<size_t>(channel)] |= uint64_t{1} << slot;
    voice->active = true;
    voice->releasing = false;
    voice->pendingRelease = false;
    voice->sostenutoLatched = false;
    voice->note = note;
    voice->channel = channel;
    voice->position = 0.0;
    voice->velocity = limit(velocity, 0.0f, 1.0f);
    voice->releaseStartLevel = 0.0f;
    voice->releaseRemaining = 0;
    voice->releaseTotal = 0;
    // No runs worked out for the previous note may be carried over, as position and increment are
    // new.
    voice->exactStepsLeft = 0;
    voice->safeSamplesLeft = 0;
    // A taken voice already plays this very buffer (see the header), so this
    // never drops the last reference of another one.
    voice->sample = track.sample;
    const int64_t frames = track.sample->frames;
    voice->readableFrames = frames;
    voice->underrunCounted = false;
    if (SampleStream* stream = track.sample->stream.get())
    {
        stream->voiceStarted(0);
        voice->streaming = true;
        const int64_t readable = stream->readableFrames();
        // Limits reading to what the stream has ready, within 0..frames: of 100000 frames with
        // 30000 ready the voice may read 30000, and a negative count becomes 0.
        voice->readableFrames = readable < frames ? (readable > 0 ? readable : 0) : frames;
    }
    // The subtraction is done in 64 bits, so extreme note and root key values cannot overflow.
    const double semitones =
        static_cast<double>(static_cast<int64_t>(note) - track.rootKey) + track.pitchCorrectionCents / 100.0;
    // Source frames per output frame: note 72 on root key 60 is 12 semitones, so a 44100 Hz sample
    // on a 48000 Hz device steps by 2 * 0.91875 = 1.8375.
    voice->baseIncrement =
        static_cast<double>(track.sample->sampleRate) * std::pow(2.0, semitones / 12.0) / deviceSampleRate;
    const MidiChannelState& state = track.channels[static_cast<size_t>(channel)];
    // A note started under a bent wheel takes the bend at once. With the wheel at rest the base is
    // used unmultiplied, so no rounding can creep in.
    voice->increment = state.pitchBend == 0 ? voice->baseIncrement : voice->baseIncrement * state.bendRatio();
}

// Sets the fade up from the voice's velocity, with remaining equal to total. Calling it for a
// voice already releasing would start the fade over, so the callers check that first.
void NativeSampler::startRelease(SamplerVoice& voice, double deviceSampleRate) noexcept
{
    const int32_t releaseSamples = truncateToInt32(deviceSampleRate * releaseSeconds);
    voice.pendingRelease = false;
    voice.releaseStartLevel = voice.velocity;
    voice.releasing = true;
    voice.releaseTotal = releaseSamples;
    voice.releaseRemaining = releaseSamples;
}

// Lets go of every matching voice, so a note struck twice ends both times with one note-off.
// Voices already releasing are left to finish their fade.
void NativeSampler::releaseNote(SamplerTrack& track, int32_t channel, int32_t note,
                                double deviceSampleRate) noexcept
{
    for (SamplerVoice& voice : track.voices)
    {
        if (voice.active && voice.note == note && !voice.releasing &&
            (channel < 0 || voice.channel == channel))
        {
            // A pedal holds the note until it is let up.
            if (track.channels[static_cast<size_t>(voice.channel)].sustain || voice.sostenutoLatched)
                voice.pendingRelease = true;
            else
                startRelease(voice, deviceSampleRate);
        }
    }
}

// Updates the channel's state first and then carries the reported changes over to its voices. The
// change bits are returned in each case, also when no voice is sounding.
uint32_t NativeSampler::applyChannelMessage(SamplerTrack& track, int status, int data1, int data2,
                                            double deviceSampleRate) noexcept
{
    // The low four bits of the status byte are the channel: 0xB3 is a controller message for
    // channel 3.
    const int32_t channel = status & 0x0F;
    MidiChannelState& state = track.channels[static_cast<size_t>(channel)];
    const uint32_t change = state.apply(status, data1, data2);
    constexpr uint32_t voiceChanges = MidiChannelState::pitchChanged | MidiChannelState::sustainReleased |
                                      MidiChannelState::sostenutoPressed |
                                      MidiChannelState::sostenutoReleased | MidiChannelState::allSoundOff |
                                      MidiChannelState::allNotesOff;
    // Comes before the early return, because gain and pan must be stored for later notes even
    // while the track is silent.
    if ((change & (MidiChannelState::gainChanged | MidiChannelState::panChanged)) != 0)
    {
        track.channelGain[static_cast<size_t>(channel)] = state.gain();
        track.channelPan[static_cast<size_t>(channel)] = state.panPosition();
    }
    if ((change & voiceChanges) == 0 || track.activeVoices == 0)
        return change;
    const bool pitch = (change & MidiChannelState::pitchChanged) != 0;
    // Worked out once here rather than for each voice of the channel.
    const double ratio = pitch ? state.bendRatio() : 1.0;
    // Equality, not a bit test: if another change came along, the general loop below has to handle
    // both.
    if (change == MidiChannelState::pitchChanged)
    {
        // The common stream: only the increments change.
        for (uint64_t mask = track.channelVoices[static_cast<size_t>(channel)]; mask != 0; mask &= mask - 1)
        {
            // The lowest set bit is the slot, and mask &= mask - 1 removes it: a mask of binary
            // 10100 visits slots 2 and 4.
            SamplerVoice& voice = track.voices[static_cast<size_t>(__builtin_ctzll(mask))];
            if (voice.active && voice.channel == channel)
            {
                voice.increment = state.pitchBend == 0 ? voice.baseIncrement : voice.baseIncrement * ratio;
                // The cached runs were worked out for the old increment.
                voice.exactStepsLeft = 0;
                voice.safeSamplesLeft = 0;
            }
        }
        return change;
    }
    for (uint64_t mask = track.channelVoices[static_cast<size_t>(channel)]; mask != 0; mask &= mask - 1)
    {
        SamplerVoice& voice = track.voices[static_cast<size_t>(__builtin_ctzll(mask))];
        // A bit can outlast its voice: the all-sound-off branch below clears the voice but not its
        // bit. The mask therefore narrows the search, and the voice itself decides.
        if (!voice.active || voice.channel != channel)
            continue;
        if ((change & MidiChannelState::allSoundOff) != 0)
        {
            clearVoice(voice);
            // clearVoice sees the voice alone, so the track's count is lowered here.
            --track.activeVoices;
            continue;
        }
        if (pitch)
        {
            voice.increment = state.pitchBend == 0 ? voice.baseIncrement : voice.baseIncrement * ratio;
            voice.exactStepsLeft = 0;
            voice.safeSamplesLeft = 0;
        }
        // Latches the notes whose keys are still down. One with a pending release has had its
        // note-off and is merely held by a pedal, so it is passed over.
        if ((change & MidiChannelState::sostenutoPressed) != 0 && !voice.releasing && !voice.pendingRelease)
            voice.sostenutoLatched = true;
        if ((change & MidiChannelState::sostenutoReleased) != 0)
            voice.sostenutoLatched = false;
        // Marks the voice instead of releasing it, so a pedal that is down holds it as it would
        // after a note-off.
        if ((change & MidiChannelState::allNotesOff) != 0 && !voice.releasing)
            voice.pendingRelease = true;
        // The one place where held notes are let go, after the latch has been updated above. With
        // both pedals down, lifting sustain leaves a latched note sounding until sostenuto is
        // lifted too.
        if (voice.pendingRelease && !voice.releasing && !state.sustain && !voice.sostenutoLatched)
            startRelease(voice, deviceSampleRate);
    }
    return change;
}
NativeSampler::Strip NativeSampler::stripOf(int32_t trackId, bool anySolo) const noexcept
{
    Strip strip;
    const auto found = tracks.find(trackId);
    if (found == tracks.end())
    {
        // A track not in the map has neither mute nor solo, so it is heard unless some other track
        // is soloed.
        strip.heard = !anySolo;
        return strip;
    }
    return stripOf(found->second, anySolo);
}

NativeSampler::Strip NativeSampler::stripOf(const SamplerTrack& track, bool anySolo) noexcept
{
    Strip strip;
    const float pan = limit(track.pan, -1.0f, 1.0f);
    strip.volume = limit(track.volume, 0.0f, 2.0f);
    // Pan turns down the opposite side and leaves its own at 1: 0.5 gives left 0.5 and right 1,
    // and the centre leaves both at 1.
    strip.gainLeft = pan > 0.0f ? 1.0f - pan : 1.0f;
    strip.gainRight = pan < 0.0f ? 1.0f + pan : 1.0f;
    // Mute wins over solo: a track with both set is silent.
    strip.heard = !track.mute && !(anySolo && !track.solo);
    return strip;
}

// A muted track's solo counts as well, so it still silences the tracks without solo.
bool NativeSampler::anyTrackSoloed() const noexcept
{
    for (const auto& entry : tracks)
        if (entry.second.solo)
            return true;
    return false;
}

void NativeSampler::createTrack(int32_t trackId)
{
    getOrCreateTrack(trackId);
}

// Moves the track's contents out to the caller, which decides where they are destroyed. Whatever
// the three arguments held before is dropped by the assignments, so they should come in empty. The
// track itself stays in the map with its volume, pan and other settings; an unknown track leaves
// the arguments untouched.
void NativeSampler::clearTrack(int32_t trackId, SampleBufferPtr& sample,
                               std::unique_ptr<InstrumentVoicePool>& instrument,
                               std::unique_ptr<InstrumentPresetTable>& presets) noexcept
{
    SamplerTrack* track = findTrack(trackId);
    if (track == nullptr)
        return;
    resetAllVoices(*track);
    sample = std::move(track->sample);
    instrument = std::move(track->instrument);
    presets = std::move(track->presets);
}

// Returns only the sample: the instrument and the preset table are destroyed here, on the calling
// thread.
SampleBufferPtr NativeSampler::clearTrack(int32_t trackId) noexcept
{
    SampleBufferPtr sample;
    std::unique_ptr<InstrumentVoicePool> instrument;
    std::unique_ptr<InstrumentPresetTable> presets;
    clearTrack(trackId, sample, instrument, presets);
    return sample;
}

// Swaps the new instrument and presets in, so the old ones come back through the same two
// arguments. A null pool takes the instrument away. With an unknown track nothing is exchanged and
// the caller keeps what it passed.
void NativeSampler::installInstrument(int32_t trackId, std::unique_ptr<InstrumentVoicePool>& pool,
                                      std::unique_ptr<InstrumentPresetTable>& presets) noexcept
{
    SamplerTrack* track = findTrack(trackId);
    if (track == nullptr)
        return;
    resetAllVoices(*track);
    track->instrument.swap(pool);
    track->presets.swap(presets);
    // Keys noted for the pedals belong to notes of the old instrument, so none of them may carry
    // over to the new one.
    for (auto* pedalKeys :
         {&track->sustainedKeys, &track->keysDown, &track->sostenutoKeys, &track->sostenutoHeldKeys})
        for (auto& keys : *pedalKeys)
            keys = {0, 0};
    // A kind picked earlier by setTrackInterpolation is passed on; without such a choice the pool
    // keeps its own setting.
    if (track->instrument && track->interpolationChosen)
        track->instrument->setInterpolation(track->interpolation);
    // The new instrument follows the channels' controllers from the start,
    // at General MIDI's volume where no CC 7 has come.
    track->pendingPresets = {};
    // Taking an instrument away puts the default back to 127, so its 100 does not stay behind for
    // the track's sample voices.
    track->setDefaultVolume(track->instrument ? 100 : 127);
    if (track->instrument)
        for (int channel = 0; channel < 16; ++channel)
            followChannel(*track, channel);
}

// Returns the previous pool, or the one passed in when the track is unknown. The null table
// swapped in here removes the track's presets, and the old table is destroyed on return.
std::unique_ptr<InstrumentVoicePool>
NativeSampler::installInstrument(int32_t trackId, std::unique_ptr<InstrumentVoicePool> pool) noexcept
{
    std::unique_ptr<InstrumentPresetTable> presets;
    installInstrument(trackId, pool, presets);
    return pool;
}
// Covers both kinds of voices, the sample voices and the instrument's own. Samples, instruments
// and track settings stay in place.
void NativeSampler::allVoicesOff() noexcept
{
    for (auto& entry : tracks)
    {
        resetAllVoices(entry.second);
        if (entry.second.instrument)
            entry.second.instrument->reset();
    }
}
// Like the other setters, this creates a missing track, so settings can be made before a sample
// arrives. If that fails, the value is dropped without notice.
void NativeSampler::setTrackVolume(int32_t trackId, float volume)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
        track->volume = limit(volume, 0.0f, 2.0f);
}

void NativeSampler::setTrackInterpolation(int32_t trackId, Interpolation kind)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
    {
        // Remembered even without an instrument, so that installInstrument can hand the choice to
        // a pool that comes later.
        track->interpolationChosen = true;
        track->interpolation = kind;
        if (track->instrument)
            track->instrument->setInterpolation(kind);
    }
}

void NativeSampler::setTrackPan(int32_t trackId, float pan)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
        track->pan = limit(pan, -1.0f, 1.0f);
}

void NativeSampler::setTrackMute(int32_t trackId, bool mute)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
        track->mute = mute;
}

void NativeSampler::setTrackSolo(int32_t trackId, bool solo)
{
    if (SamplerTrack* track = getOrCreateTrack(trackId))
        track->solo = solo;
}

// Returns the buffer that was replaced, or the new one unused when the track could not be created.
// A null sample is allowed and leaves the track without sample voices, since startVoice then
// returns early.
SampleBufferPtr NativeSampler::installSample(int32_t trackId, SampleBufferPtr sample, int32_t rootKey,
                                             double pitchCorrectionCents) noexcept
{
    SamplerTrack* track = getOrCreateTrack(trackId);
    if (track == nullptr)
        return sample;
    track->rootKey = rootKey;
    // Infinity or not-a-number would spread through the pitch formula into the increment of each
    // voice started later.
    track->pitchCorrectionCents = std::isfinite(pitchCorrectionCents) ? pitchCorrectionCents : 0.0;
    // The voices go first, so none of them outlives the old buffer; the old
    // buffer itself goes back to the caller.
    resetAllVoices(*track);
    track->sample.swap(sample);
    return sample;
}

// Copies a track's state out and creates nothing: an unknown track returns false and leaves the
// argument as it was.
bool NativeSampler::getTrackState(int32_t trackId, TrackState& state) const
{
    const auto it = tracks.find(trackId);
    if (it == tracks.end())
        return false;
    const SamplerTrack& track = it->second;
    state.rootKey = track.rootKey;
    state.volume = track.volume;
    state.pan = track.pan;
    state.mute = track.mute;
    state.solo = track.solo;
    // A plain pointer that does not keep the buffer alive; it serves for comparing buffers and may
    // dangle once the sample is replaced. The same holds for the voices' sample below.
    state.sample = track.sample.get();
    state.stealCounter = track.stealCounter;
    state.channels = track.channels;
    // -1 tells a track without an instrument from one whose instrument is silent, which gives 0.
    state.instrumentVoices = track.instrument ? track.instrument->getActiveVoiceCount() : -1;
    for (size_t i = 0; i < track.voices.size(); ++i)
    {
        const SamplerVoice& v = track.voices[i];
        VoiceState& s = state.voices[i];
        s.active = v.active;
        s.releasing = v.releasing;
        s.pendingRelease = v.pendingRelease;
        s.note = v.note;
        s.channel = v.channel;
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
    // clearTrack leaves its entry in the map, so a cleared track still counts.
    return tracks.size();
}
