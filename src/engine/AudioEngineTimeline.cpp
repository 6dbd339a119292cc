// The engine's MIDI clips: the host keeps each clip's content and the events
// added since; the book builds the next content from them (coalescing a
// burst of edits) and hands it to the audio thread, which swaps it in at its
// next block and hands the old one back (freed on this side when the spent
// command is collected). No call waits for a block.
#include "engine/AudioEngine.h"
#include "render/RenderCommands.h"

#include "loaders/MidiFile.h"
#include "render/clips/MidiFileClip.h"

#include <cmath>

namespace
{
// Checks each request on the host's side, records it and then posts a command for the render side.
// MIDI clip calls change midiClipBook first and use its answer to tell whether a clip exists, so
// an unknown clip is refused without a command. Added notes and messages only go into the book;
// their content is posted through publishMidiClipContent. Audio clip calls check clipIds in the
// same way. Where program changes may be involved, the track's presets are asked for as well.
const char* const noSuchClip = "MIDI clip does not exist.";
const char* const negativeOffset = "MIDI clip offset must not be negative.";
} // namespace

// Replaces only the content of a clip, which is named by its number; the command carries no track
// or position, so those are not part of the swap.
void AudioEngine::publishMidiClipContent(int32_t clipId, const MidiClipContentPtr& content,
                                         std::atomic<uint64_t>& taken)
{
    commands.post(rendercmd::SwapMidiClipContent{midiClips, clipId, content, taken});
}

bool AudioEngine::addMidiClip(int32_t clipId, int32_t trackId, int64_t startSample, int64_t lengthSamples)
{
    const MidiClipBook::Entry entry = midiClipBook.create(clipId, trackId, startSample, lengthSamples);
    // The record is built from the entry the book returned, not from the arguments, so that the
    // store and the book start with the same track, start and length.
    commands.post(rendercmd::InsertMidiClip{
        midiClips, MidiClipStore::makeClipRecord(clipId, entry.trackId, entry.startSample,
                                                 entry.lengthSamples, entry.content)});
    wantClipPresets(entry.trackId);
    clearLastError();
    return true;
}

// Every check comes before the book is touched, so a refused note leaves the clip as it was.
bool AudioEngine::addMidiClipNote(int32_t clipId, int32_t channel, int32_t note, float velocity,
                                  int64_t offsetSamples, int64_t lengthSamples)
{
    if (!midiClipBook.contains(clipId))
    {
        setLastError(noSuchClip);
        return false;
    }
    if (channel < 0 || channel > 15)
    {
        setLastError("MIDI channel must be 0 to 15.");
        return false;
    }
    if (note < 0 || note > 127)
    {
        setLastError("MIDI note must be 0 to 127.");
        return false;
    }
    // Written as a negated range so that NaN is refused too: it fails both comparisons, whereas a
    // test for below 0 or above 1 would let it pass.
    if (!(velocity >= 0.0f && velocity <= 1.0f))
    {
        setLastError("Velocity must be between 0 and 1.");
        return false;
    }
    if (offsetSamples < 0)
    {
        setLastError(negativeOffset);
        return false;
    }
    // A length of 0 is accepted; only negative ones are refused.
    if (lengthSamples < 0)
    {
        setLastError("MIDI note length must not be negative.");
        return false;
    }
    std::vector<MidiClipEvent> events;
    appendNote(events, channel, note, velocity, offsetSamples, lengthSamples);
    // All events of the note are added in one call, so the book never holds just a part of it. No
    // command is posted here.
    midiClipBook.addEvents(clipId, events.data(), events.size());
    clearLastError();
    return true;
}

bool AudioEngine::addMidiClipMessage(int32_t clipId, int32_t status, int32_t data1, int32_t data2,
                                     int64_t offsetSamples)
{
    if (!midiClipBook.contains(clipId))
    {
        setLastError(noSuchClip);
        return false;
    }
    if (!isValidChannelMessage(status, data1, data2))
    {
        setLastError("Invalid MIDI message.");
        return false;
    }
    if (offsetSamples < 0)
    {
        setLastError(negativeOffset);
        return false;
    }
    const MidiClipEvent event = messageEvent(status, data1, data2, offsetSamples);
    midiClipBook.addEvents(clipId, &event, 1);
    int32_t trackId = 0;
    // The mask drops the channel, so 0xC3 counts as a program change just as 0xC0 does. Other
    // messages choose no preset and skip the request.
    if ((status & 0xF0) == 0xC0 && midiClipBook.trackOf(clipId, trackId))
        wantClipPresets(trackId);
    clearLastError();
    return true;
}

bool AudioEngine::moveMidiClip(int32_t clipId, int32_t trackId, int64_t startSample)
{
    MidiClipBook::Entry moved;
    if (!midiClipBook.move(clipId, trackId, startSample, moved))
    {
        setLastError(noSuchClip);
        return false;
    }
    // The start comes from the book's entry rather than the argument, so both sides place the clip
    // at the same sample.
    commands.post(rendercmd::MoveMidiClip{midiClips, clipId, trackId, moved.startSample});
    // The clip may now be on a track with other presets, so those its program changes choose are
    // asked for there.
    wantClipPresets(trackId);
    clearLastError();
    return true;
}

bool AudioEngine::removeMidiClip(int32_t clipId)
{
    // The book forgets the clip first; later edits of that number are then refused even if the
    // command has not run yet.
    if (!midiClipBook.remove(clipId))
    {
        setLastError(noSuchClip);
        return false;
    }
    commands.post(rendercmd::RemoveMidiClip{midiClips, clipId});
    clearLastError();
    return true;
}

const char* AudioEngine::getMidiClipsJson()
{
    midiClipsJson = midiClipBook.json();
    return midiClipsJson.c_str();
}

// The transport checks the range itself and leaves nothing for a command to do. The range is
// checked for a disabled loop as well, as the call does not depend on enabled.
bool AudioEngine::setTransportLoop(int64_t startSample, int64_t endSample, bool enabled)
{
    if (!transport.setLoop(startSample, endSample, enabled))
    {
        setLastError("The loop must start at 0 or later and end after its start.");
        return false;
    }
    clearLastError();
    return true;
}

// Scheduled events live in two places, MIDI in the scheduler and parameter changes in the plug-in
// host, and both must be cleared. A negative track number stands for all tracks.
bool AudioEngine::clearScheduledEvents(int32_t trackId)
{
    commands.post(rendercmd::RemoveScheduledTrack{scheduler, trackId});
    if (trackId < 0)
        pluginHost.clearScheduledParameters();
    else
        pluginHost.clearScheduledParameters(trackId);
    clearLastError();
    return true;
}

bool AudioEngine::loadMidiFileClip(int32_t clipId, int32_t trackId, const char* path, int64_t startSample)
{
    smf::MidiFileData file;
    std::string error;
    const std::string name = path != nullptr ? path : "";
    if (name.empty())
    {
        setLastError("MIDI file path is empty.");
        return false;
    }
    // The file is read in full before the book or the store is touched.
    if (!smf::readMidiFile(name, file, error))
    {
        // The old clip of that number stays.
        setLastError("MIDI file could not be loaded.", name + ": " + error);
        return false;
    }
    // The content is made for the transport's sample rate at this moment, so that rate has to be
    // set before the file is loaded.
    MidiClipContentPtr content = midiFileClipContent(file, transport.getSampleRate());
    // No length is given here; the record below takes the one in the returned entry.
    const MidiClipBook::Entry entry =
        midiClipBook.createWith(clipId, trackId, startSample, std::move(content));
    commands.post(rendercmd::InsertMidiClip{
        midiClips, MidiClipStore::makeClipRecord(clipId, entry.trackId, entry.startSample,
                                                 entry.lengthSamples, entry.content)});
    // The presets the file's program changes choose are built ahead of them.
    wantClipPresets(entry.trackId);
    clearLastError();
    return true;
}

bool AudioEngine::setAudioClipLoop(int32_t clipId, int64_t loopStartFrame, int64_t loopEndFrame, bool enabled)
{
    if (clipIds.count(clipId) == 0)
    {
        setLastError("Audio clip does not exist.");
        return false;
    }
    // The bounds matter only when the loop is switched on: 100 to 100 is refused with enabled
    // true, but passes with false, so a loop can be switched off with any values.
    if (enabled && !(loopStartFrame >= 0 && loopEndFrame > loopStartFrame))
    {
        setLastError("The clip's loop must start at frame 0 or later and end after its start.");
        return false;
    }
    commands.post(rendercmd::SetAudioClipLoop{clips, clipId, loopStartFrame, loopEndFrame, enabled});
    clearLastError();
    return true;
}

bool AudioEngine::setAudioClipFades(int32_t clipId, int64_t fadeInSamples, int64_t fadeOutSamples)
{
    // clipIds is the host side's own list, so the answer does not have to wait for the audio
    // thread.
    if (clipIds.count(clipId) == 0)
    {
        setLastError("Audio clip does not exist.");
        return false;
    }
    // Zero is accepted and means no fade at that end.
    if (fadeInSamples < 0 || fadeOutSamples < 0)
    {
        setLastError("Fade lengths must not be negative.");
        return false;
    }
    // Both lengths travel in one command, so a new fade-in is never applied without its fade-out.
    commands.post(rendercmd::SetAudioClipFades{clips, clipId, fadeInSamples, fadeOutSamples});
    clearLastError();
    return true;
}
