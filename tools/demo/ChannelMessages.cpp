/*
 * Turns the controller, program, bend and pressure messages of a parsed MIDI file into timeline
 * events at the device rate, or into text lines for a listing. For playback the list is built and
 * filtered first, then handed to the engine message by message. The listing functions work from
 * the file's ticks through a TempoMap instead and schedule nothing. Both channel message paths
 * drop channel index 9 unless percussion is asked for.
 */
#include "ChannelMessages.h"

#include "OrvanelAudioEngine.h"

#include <algorithm>

namespace orvanel_demo
{

std::vector<TimelineControl> channelMessagesToPlay(const MidiFileData& data, double sampleRate,
                                                   bool percussion)
{
    std::vector<TimelineControl> controls = timelineControls(data, sampleRate);
    // The low four bits of a status byte hold the channel counted from 0, so 9 is MIDI channel 10.
    // remove_if keeps the order of what remains.
    if (!percussion)
        controls.erase(std::remove_if(controls.begin(), controls.end(),
                                      [](const TimelineControl& c) { return (c.status & 0x0F) == 9; }),
                       controls.end());
    return controls;
}

std::size_t scheduleChannelMessages(const std::vector<TimelineControl>& controls, int track)
{
    std::size_t taken = 0;
    // A refused message lowers the count but does not stop the rest.
    for (const TimelineControl& c : controls)
        if (ScheduleMidiMessageSamples(track, c.status, c.data1, c.data2, c.sample))
            ++taken;
    return taken;
}

void printChannelMessages(std::FILE* out, const MidiFileData& data, double sampleRate, bool percussion)
{
    const TempoMap map(data);
    for (const MidiControl& c : data.controls)
    {
        const int channel = c.status & 0x0F;
        if (channel == 9 && !percussion)
            continue;
        const long long sample = static_cast<long long>(map.sampleAt(c.tick, sampleRate));
        const unsigned long long tick = static_cast<unsigned long long>(c.tick);
        switch (c.status & 0xF0)
        {
        case 0xB0:
            std::fprintf(out, "controller track=%d channel=%d number=%d value=%d tick=%llu sample=%lld\n",
                         c.track, channel, c.data1, c.data2, tick, sample);
            break;
        case 0xC0:
            std::fprintf(out, "program track=%d channel=%d program=%d tick=%llu sample=%lld\n", c.track,
                         channel, c.data1, tick, sample);
            break;
        // The 14-bit value has its high seven bits in data2 and is shown around its centre:
        // data2=64, data1=0 gives 8192 - 8192 = 0, and the ends are -8192 and 8191.
        case 0xE0:
            std::fprintf(out, "pitch-bend track=%d channel=%d value=%d tick=%llu sample=%lld\n", c.track,
                         channel, (c.data2 << 7 | c.data1) - 8192, tick, sample);
            break;
        case 0xD0:
            std::fprintf(out, "channel-pressure track=%d channel=%d value=%d tick=%llu sample=%lld\n",
                         c.track, channel, c.data1, tick, sample);
            break;
        // Any other status prints as key pressure, so data.controls must hold no note messages.
        default:
            std::fprintf(out, "key-pressure track=%d channel=%d key=%d value=%d tick=%llu sample=%lld\n",
                         c.track, channel, c.data1, c.data2, tick, sample);
            break;
        }
    }
}

// System exclusive messages belong to no channel, so there is no percussion filter here.
void printSysexMessages(std::FILE* out, const MidiFileData& data, double sampleRate)
{
    const TempoMap map(data);
    for (const smf::MidiSysex& s : data.sysex)
    {
        std::fprintf(out, "sysex track=%d tick=%llu sample=%lld bytes=", s.track,
                     static_cast<unsigned long long>(s.tick),
                     static_cast<long long>(map.sampleAt(s.tick, sampleRate)));
        for (size_t i = 0; i < s.bytes.size(); ++i)
            std::fprintf(out, i == 0 ? "%02X" : " %02X", s.bytes[i]);
        std::fprintf(out, "\n");
    }
}

} // namespace orvanel_demo
