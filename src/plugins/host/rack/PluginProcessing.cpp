#include "plugins/host/rack/PluginRack.h"

#include "core/SysexFragments.h"
#include "render/BlockPieces.h"
#include "render/MidiEventQueue.h"

#include <algorithm>

namespace
{
// A channel message other than a note, at its own length (program change and
// channel pressure have one data byte).
juce::MidiMessage channelMessage(const ScheduledNote& event)
{
    const int kind = event.status & 0xF0;
    if (kind == 0xC0 || kind == 0xD0)
        return juce::MidiMessage(event.status, event.data1);
    return juce::MidiMessage(event.status, event.data1, event.data2);
}
} // namespace

void PluginRack::sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept
{
    try
    {
        // The framework keeps 7 bits of a note number: a note outside MIDI's
        // range would reach the plug-in as another one (the engine's
        // exports refuse them; this holds for every other source too).
        if (isNoteEvent(event) && !isValidNote(event.channel, event.note))
            return;
        if (isSysexFragment(event))
        {
            sendSysexFragment(event, sampleOffset);
            return;
        }
        const int channel = event.channel + 1;
        const juce::MidiMessage message = !isNoteEvent(event) ? channelMessage(event)
                                          : startsNote(event)
                                              ? juce::MidiMessage::noteOn(channel, event.note, event.velocity)
                                              : juce::MidiMessage::noteOff(channel, event.note);
        const int offset = std::max(sampleOffset, 0);
        for (HostedPlugin* record : trackPlugins)
            if (record->trackId == event.trackId && record->heldBy.load(std::memory_order_acquire) == 0)
                record->midiBuffer.addEvent(message, offset);
    }
    catch (...)
    {
        // Growing a MIDI buffer past its reserve failed: the event is lost.
    }
}

void PluginRack::sendSysexFragment(const ScheduledNote& event, int sampleOffset)
{
    // A run's fragments arrive one after another; a fragment of another
    // track breaks the run it interrupts.
    if (event.trackId != sysexTrack)
    {
        sysex.clear();
        sysexTrack = event.trackId;
    }
    if (!sysex.add(event))
        return;
    // The message as F0 data F7, copied into each plug-in's reserved buffer.
    unsigned char framed[maxSysexBytes + 2];
    const int length = sysex.length();
    framed[0] = 0xF0;
    std::copy(sysex.data(), sysex.data() + length, framed + 1);
    framed[length + 1] = 0xF7;
    const int offset = std::max(sampleOffset, 0);
    for (HostedPlugin* record : trackPlugins)
        if (record->trackId == event.trackId && record->heldBy.load(std::memory_order_acquire) == 0)
            record->midiBuffer.addEvent(framed, length + 2, offset);
}

namespace
{
// Audio thread. Whether the first channels of a processed piece hold only
// finite samples: x * 0 is 0 for every finite x and NaN otherwise.
bool allFinite(const juce::AudioBuffer<float>& buffer, int channels, int length) noexcept
{
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        const float* samples = buffer.getReadPointer(c);
        for (int i = 0; i < length; ++i)
            sum += samples[i] * 0.0f;
    }
    return sum == 0.0f;
}
} // namespace

bool PluginRack::processRange(HostedPlugin& record, float* left, float* right, int start, int length,
                              int numSamples, const BlockTiming& timing, bool adds, bool lastRange,
                              ChainGuard* guard) noexcept
{
    // Plug-ins are prepared only on the host thread, out of the audio
    // thread's hands: JUCE sets a VST3 plug-in up under the message-manager
    // lock. A range longer than the prepared block is processed in
    // prepared-size pieces, and a device rate that differs from the prepared
    // one plays at the prepared rate until setAudioSettings brings the new
    // one.
    const int channels =
        std::min(std::max({2, record.inputChannels, record.outputChannels}), record.scratchChannels);
    const int piece = std::min(record.preparedBlockSize, record.scratchSamples);
    for (const BlockPiece cut : BlockPieces(length, piece))
    {
        const int at = start + cut.offset;
        const int pieceLength = cut.length;
        record.scratch.setSize(channels, pieceLength, false, false, true);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::clear(record.scratch.getWritePointer(c), pieceLength);
        if (!adds && record.inputChannels >= 2)
        {
            juce::FloatVectorOperations::copy(record.scratch.getWritePointer(0), left + at, pieceLength);
            juce::FloatVectorOperations::copy(record.scratch.getWritePointer(1),
                                              right != nullptr ? right + at : left + at, pieceLength);
        }
        else if (!adds && record.inputChannels == 1)
        {
            float* in = record.scratch.getWritePointer(0);
            juce::FloatVectorOperations::copy(in, left + at, pieceLength);
            if (right != nullptr)
            {
                juce::FloatVectorOperations::add(in, right + at, pieceLength);
                juce::FloatVectorOperations::multiply(in, 0.5f, pieceLength);
            }
        }

        // Each piece takes the events that fall in it (the last one also any
        // beyond).
        juce::MidiBuffer* midi = &record.midiBuffer;
        if (pieceLength < numSamples)
        {
            record.pieceMidi.clear();
            const bool lastPiece = lastRange && cut.last;
            for (const juce::MidiMessageMetadata event : record.midiBuffer)
                if (event.samplePosition >= at && (lastPiece || event.samplePosition < at + pieceLength))
                    record.pieceMidi.addEvent(event.data, event.numBytes,
                                              std::min(event.samplePosition - at, pieceLength - 1));
            midi = &record.pieceMidi;
        }
        record.playHead.set(timing, at);
        // A plug-in that throws is left out for the piece.
        if (guard != nullptr)
            guard->enter();
        bool threw = false;
        try
        {
            record.instance->processBlock(record.scratch, *midi);
        }
        catch (...)
        {
            threw = true;
        }
        if (guard != nullptr && !guard->leave())
            return false;
        if (threw)
        {
            record.noticeFailure();
            continue;
        }
        // Nor may one plug-in's NaN or infinite samples poison the mix: such
        // a piece is left out (an effect's audio passes unchanged).
        const int written = std::min(std::max(record.outputChannels, 1), channels);
        if (!allFinite(record.scratch, written, pieceLength))
            continue;
        const float* outLeft = record.scratch.getReadPointer(0);
        const float* outRight = record.outputChannels >= 2 ? record.scratch.getReadPointer(1) : nullptr;
        if (adds)
        {
            juce::FloatVectorOperations::add(left + at, outLeft, pieceLength);
            if (right != nullptr && outRight != nullptr)
                juce::FloatVectorOperations::add(right + at, outRight, pieceLength);
        }
        else if (record.outputChannels > 0)
        {
            if (right == nullptr && outRight != nullptr)
            {
                juce::FloatVectorOperations::copy(left + at, outLeft, pieceLength);
                juce::FloatVectorOperations::add(left + at, outRight, pieceLength);
                juce::FloatVectorOperations::multiply(left + at, 0.5f, pieceLength);
                continue;
            }
            juce::FloatVectorOperations::copy(left + at, outLeft, pieceLength);
            if (right != nullptr)
                juce::FloatVectorOperations::copy(right + at, outRight != nullptr ? outRight : outLeft,
                                                  pieceLength);
        }
    }
    return true;
}

bool PluginRack::runPlugin(HostedPlugin& record, float* left, float* right, int numSamples,
                           const BlockTiming& timing, bool adds, ChainGuard* guard) noexcept
{
    if (record.instance == nullptr || record.preparedBlockSize <= 0 || left == nullptr ||
        record.givenUp.load(std::memory_order_acquire))
        return true;
    const auto& parameters = record.instance->getParameters();
    int cursor = 0;
    size_t change = 0;
    while (cursor < numSamples)
    {
        // The changes at the cursor act before the samples from there on;
        // the range ends at the plug-in's next change.
        int next = numSamples;
        for (; change < blockChangeCount; ++change)
        {
            const ParameterChange& c = blockChanges[change];
            if (c.slotId != record.slotId)
                continue;
            if (c.blockOffset > cursor)
            {
                next = std::min(static_cast<int>(c.blockOffset), numSamples);
                break;
            }
            if (c.parameterIndex >= 0 && c.parameterIndex < parameters.size())
                if (juce::AudioProcessorParameter* parameter = parameters.getUnchecked(c.parameterIndex))
                    parameter->setValue(c.value); // the framework's lock-free path to the plug-in
        }
        if (!processRange(record, left, right, cursor, next - cursor, numSamples, timing, adds,
                          next >= numSamples, guard))
            return false;
        cursor = next;
    }
    record.midiBuffer.clear();
    return true;
}
