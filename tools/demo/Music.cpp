/*
 * Chooses the music, converts it to sample positions and either lists it or puts it on the
 * engine's timeline. chooseMusic comes first, because the other steps branch on the fromMidiFile
 * flag it sets. prepareMusic then needs the device rate to fill in the notes, controls and end
 * position. printSchedule works directly from ticks or beats, so it needs only chooseMusic.
 * scheduleMusic hands a MIDI file to the engine by path and the built-in piece note by note.
 */
#include "Music.h"

#include "ChannelMessages.h"
#include "OrvanelAudioEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvanel_demo
{
namespace
{

// Converts the MIDI file's notes for the device rate, leaving out percussion
// unless asked for.
void prepareMidiNotes(Music& music, const Options& options, double sampleRate)
{
    // Starting from empty lets this run again for another rate without doubling notes or counts.
    music.notes.clear();
    music.skippedDrums = 0;
    music.endSample = 0;
    music.percussion = options.drums;
    for (const TimelineNote& note : timelineNotes(music.midi, sampleRate))
    {
        if (note.channel == 9 && !music.percussion)
        {
            ++music.skippedDrums;
            continue;
        }
        music.notes.push_back(note);
        music.endSample = std::max(music.endSample, note.startSample + note.lengthSamples);
    }
    music.controls = channelMessagesToPlay(music.midi, sampleRate, music.percussion);
    const TempoMap map(music.midi);
    // The end tick can lie after the last kept note, for example when skipped drums finish the
    // file, so the later of the two positions counts.
    music.endSample = std::max(music.endSample, map.sampleAt(music.midi.endTick, sampleRate));
}

} // namespace

bool chooseMusic(const Options& options, Music& music, std::string& error)
{
    if (!options.midiPath.empty())
    {
        if (!readMidiFile(options.midiPath, music.midi, error))
            return false;
        music.fromMidiFile = true;
        // More than a label: scheduleMusic passes the title to the engine as the path of the file
        // to load, so it must stay the unchanged path.
        music.title = options.midiPath;
        // Without a MIDI file, initialBpm keeps its default, the tempo of the built-in piece.
        music.initialBpm = TempoMap(music.midi).initialBpm();
        return true;
    }
    char title[96];
    // Beats times 60 over BPM gives seconds; 56 beats at 112 BPM would be 30.0 s.
    std::snprintf(title, sizeof title, "built-in piece, %g beats at %g BPM (%.1f s)", builtinPieceBeats(),
                  builtinPieceBpm, builtinPieceBeats() * 60.0 / builtinPieceBpm);
    music.title = title;
    return true;
}

int64_t beatsToSamples(double beats, double bpm, double sampleRate)
{
    // Rounds to the nearest sample: one beat at 112 BPM and 48000 Hz is 25714.29 samples, giving
    // 25714.
    return int64_t(std::llround(beats * 60.0 / bpm * sampleRate));
}

void prepareMusic(Music& music, const Options& options, double sampleRate)
{
    if (music.fromMidiFile)
        prepareMidiNotes(music, options, sampleRate);
    else
        music.endSample = beatsToSamples(builtinPieceBeats(), builtinPieceBpm, sampleRate);
}

int printSchedule(const Music& music, const Options& options)
{
    // A listing can be made with no device rate known, so 48000 stands in when the options set
    // none.
    const double rate = options.sampleRate > 0 ? options.sampleRate : 48000.0;
    if (!music.fromMidiFile)
    {
        std::printf("# built-in piece, %g BPM, sample rate %g\n", builtinPieceBpm, rate);
        for (const PieceNote& n : builtinPiece())
            std::printf(
                "note part=%d key=%d velocity=%g beat=%g beats=%g start=%lld length=%lld\n", int(n.part),
                n.note, double(n.velocity), n.startBeat, n.lengthBeats,
                (long long)beatsToSamples(n.startBeat, builtinPieceBpm, rate),
                (long long)std::max<int64_t>(1, beatsToSamples(n.lengthBeats, builtinPieceBpm, rate)));
        return 0;
    }

    const MidiFileData& midi = music.midi;
    const TempoMap map(midi);
    if (midi.ticksPerQuarter > 0)
        std::printf("# format %d, %d tracks, %d ticks per quarter note, sample rate %g\n", midi.format,
                    midi.trackCount, midi.ticksPerQuarter, rate);
    else
        std::printf("# format %d, %d tracks, SMPTE %g ticks per second, sample rate %g\n", midi.format,
                    midi.trackCount, midi.smpteTicksPerSecond, rate);
    // Tempo changes matter only when ticks divide a quarter note; SMPTE ticks have a fixed length
    // in seconds. 500000 microseconds per quarter prints as 120 BPM.
    if (midi.ticksPerQuarter > 0)
        for (const TempoChange& t : midi.tempos)
            std::printf("tempo tick=%llu bpm=%.6g sample=%lld\n", (unsigned long long)t.tick,
                        60.0e6 / t.microsecondsPerQuarter, (long long)map.sampleAt(t.tick, rate));
    for (const MidiNote& n : midi.notes)
    {
        if (n.channel == 9 && !options.drums)
            continue;
        const int64_t start = map.sampleAt(n.startTick, rate);
        // Taking the difference of two converted positions, rather than converting the length,
        // makes a note end exactly where another starting at its end tick begins. Very short notes
        // still get one sample.
        const int64_t length = std::max<int64_t>(1, map.sampleAt(n.endTick, rate) - start);
        std::printf("note track=%d channel=%d key=%d velocity=%d ticks=%llu-%llu start=%lld length=%lld\n",
                    n.track, n.channel, n.note, n.velocity, (unsigned long long)n.startTick,
                    (unsigned long long)n.endTick, (long long)start, (long long)length);
    }
    printChannelMessages(stdout, midi, rate, options.drums);
    printSysexMessages(stdout, midi, rate);
    std::printf("end tick=%llu sample=%lld\n", (unsigned long long)midi.endTick,
                (long long)map.sampleAt(midi.endTick, rate));
    return 0;
}

bool scheduleMusic(const Music& music, const Instruments& instruments, const Options& options,
                   double timelineRate)
{
    // The transport is stopped and rewound before anything is placed, and the tempo is set before
    // the built-in notes, whose positions are given in beats.
    StopTransport();
    SetTimelinePositionSamples(0);
    SetBpm(music.initialBpm);
    if (music.fromMidiFile)
    {
        // The engine reads the file into a clip: its tempo map at the
        // timeline's rate, every note and message of every channel, its
        // system exclusive messages (resets, master volume, GS drum parts).
        if (!LoadMidiFileClip(1, instruments.tracks[0], music.title.c_str(), 0))
        {
            std::fprintf(stderr, "orvanel-demo: %s (%s)\n", GetLastAudioEngineError(),
                         GetLastAudioEngineErrorDetail());
            return false;
        }
    }
    else
    {
        for (const PieceNote& n : builtinPiece())
        {
            const int part = int(n.part);
            // The built-in instruments play each part on a track of its own; a
            // single instrument takes the parts on MIDI channels 1 to 3.
            const int channel = instruments.builtin ? 0 : part;
            // tracks is indexed by part, so it needs an entry for each of the three parts.
            ScheduleMidiNoteBeats(instruments.tracks[std::size_t(part)], channel, n.note, n.velocity,
                                  n.startBeat, n.lengthBeats);
        }
    }
    // Loop points and seek are given in seconds, so they are multiplied by the timeline's rate:
    // 1.5 s at 48000 is sample 72000.
    if (options.loop)
        SetTransportLoop(std::llround(options.loopStart * timelineRate),
                         std::llround(options.loopEnd * timelineRate), 1);
    // Comes after the rewind above, which would otherwise undo it. A seek of 0 needs no call.
    if (options.seek > 0)
        SetTimelinePositionSamples(std::llround(options.seek * timelineRate));
    return true;
}

} // namespace orvanel_demo
