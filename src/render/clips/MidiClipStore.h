#pragma once
// MIDI clips on the timeline, played on the audio thread every time the
// transport passes them: after a seek back, on every loop pass, in every
// offline render.
//
// Threads: the store has one owner at a time and no lock, as the audio clip
// store: while a renderer runs, the owner is the audio thread and the host
// changes clips through render commands, with records and contents built on
// the host side; every owner operation that may run on the audio thread is
// noexcept and hands what it lets go of back to the caller, to be freed on
// the host side.
//
// Playing: each clip remembers the timeline sample its next block should
// start at. A block that starts anywhere else (playback starting, a seek, a
// loop wrap, a render) is a jump: the clip ends the notes it left sounding,
// finds its place by binary search and, when the jump lands inside it, chases
// the channel state (bank, program, controllers, pitch bend, channel
// pressure) set before that place, before any note there. Notes that started
// before the place are not started, and their note-offs are not sent.
// Removing, moving, replacing the clip, the transport stopping and the
// clip's end also end its sounding notes (note-offs, sustain pedal up).

#include "core/NoteEvent.h"
#include "render/TimelineScale.h"
#include "render/clips/MidiClipContent.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

struct MidiClip
{
    int32_t clipId = 0;
    int32_t trackId = 0;
    int64_t startSample = 0;    // timeline samples, never negative
    int64_t lengthSamples = 0;  // 0: until the last event
    MidiClipContentPtr content; // never null in the store; the audio thread never copies or drops it

    // Audio thread.
    int64_t expected = -1; // where the next block continues the clip; -1 after a jump
    size_t cursor = 0;     // the next event to play
    uint32_t soundingNotes = 0;
    uint16_t sustainedChannels = 0;
    int32_t soundingTrack = 0;
    std::array<uint8_t, 16 * 128> sounding{}; // started and not ended, per channel and key

    // The timeline sample after the clip's last one.
    int64_t endSample() const noexcept;
};

class MidiClipStore
{
    using ClipMap = std::map<int32_t, MidiClip>;

public:
    using ClipRecord = ClipMap::node_type;
    using ClipTable = ClipMap;
    // Events reserved for one block (emitted, ended, chased); a block with
    // more grows the list once on the audio thread.
    static constexpr size_t reservedEvents = 1u << 16;

    MidiClipStore();
    MidiClipStore(const MidiClipStore&) = delete;
    MidiClipStore& operator=(const MidiClipStore&) = delete;

    // Host side: a clip record for insertClip (negative positions 0, a
    // length of 0 or less meaning "until the last event").
    static ClipRecord makeClipRecord(int32_t clipId, int32_t trackId, int64_t startSample,
                                     int64_t lengthSamples, MidiClipContentPtr content);

    // Owner, never allocating or freeing. insertClip stores the record,
    // replacing a clip of the same number (whose notes end); record then
    // holds the replaced clip (or nothing).
    void insertClip(ClipRecord& record) noexcept;
    bool removeClip(int32_t clipId, ClipRecord& removed) noexcept;
    // The clip plays content from the next block; content receives the old
    // one. Events before the clip's place are not played again, those after
    // it are played.
    bool swapContent(int32_t clipId, MidiClipContentPtr& content) noexcept;
    bool moveClip(int32_t clipId, int32_t trackId, int64_t startSample) noexcept;
    void clearClips(ClipTable& removed) noexcept;
    // Owner: every clip ends its notes at the next block and plays on as
    // after a jump.
    void endAllNotes() noexcept;

    // Owner (the audio thread while rendering). Empties out, then fills it
    // with the clips' events of the render span [blockStart, blockStart +
    // numSamples) (render samples, the timeline placed by scale) with their
    // offsets, in play order; while not playing, only the note-offs of what
    // stopped. Within the reserve it does not allocate.
    void collectBlock(int64_t blockStart, int numSamples, const TimelineScale& scale, bool playing,
                      std::vector<ScheduledNote>& out) noexcept;

    size_t getNumClips() const noexcept { return clips.size(); }
    // Owner: the render sample after the last clip's end (a clip without a
    // length ends after its last event), -1 without clips.
    int64_t lastClipEnd(const TimelineScale& scale) const noexcept;

private:
    struct Emitted
    {
        ScheduledNote event;
        uint64_t order; // phase (ends, chase, events), rank, sequence
    };
    void emit(const ScheduledNote& event, int phase, int rank) noexcept;
    // Ends the clip's sounding notes at the render offset.
    void endNotes(MidiClip& clip, int32_t offset) noexcept;
    void chase(MidiClip& clip, int64_t before) noexcept;
    void play(MidiClip& clip, const MidiClipEvent& event, int32_t offset) noexcept;

    ClipMap clips;
    std::vector<Emitted> emitted; // audio thread; capacity kept
    uint64_t emitCount = 0;
    // Chasing scratch: the last value of every controller, program, bend and
    // pressure of each channel (-1: not set).
    std::array<std::array<int16_t, 128>, 16> chasedControllers{};
    std::array<int16_t, 16> chasedProgram{};
    std::array<int32_t, 16> chasedBend{};
    std::array<int16_t, 16> chasedPressure{};
};
