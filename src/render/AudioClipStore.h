#pragma once
// Timeline audio clips: WAV files placed at sample positions, resampled to the
// device rate by linear interpolation while the transport plays.
//
// Threads: the store has one owner at a time and no lock. While a renderer
// runs, the owner is the audio thread and the host changes clips through
// render commands: it makes a clip record (makeClipRecord) on the host side,
// and the owner operations that may run on the audio thread (noexcept) hand
// every record they let go of back to the caller, to be freed there.
//
// Clip window: a clip sounds from startSample on for its length in device
// samples. A length of 0 or less means "to the end of the file": the window
// closes where the file's frames after sourceOffset run out at the device
// rate of the moment, i.e. after the first timeline sample whose read
// position (sourceOffset + n * fileRate / deviceRate) reaches the frame
// count. An explicit length is bounded by that same end.

#include "render/TimelineScale.h"
#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <map>
#include <string>

struct AudioClip
{
    int32_t clipId = 0;
    int32_t trackId = 0;
    int64_t startSample = 0;  // never negative
    int64_t sourceOffset = 0; // never negative
    // Length in device samples; 0 with toFileEnd set means "to the end of the
    // file", which render works out from the rate of the moment.
    int64_t lengthSamples = 0;
    bool toFileEnd = false;
    float gain = 1.0f;
    // Looping: the stretch [loopStartFrame, loopEndFrame) of the file repeats
    // once the read position reaches its end, for the clip's whole length.
    bool looping = false;
    int64_t loopStartFrame = 0;
    int64_t loopEndFrame = 0;
    // Equal-power fades at the clip's ends, in timeline samples (0: none).
    int64_t fadeInSamples = 0;
    int64_t fadeOutSamples = 0;
    SampleBufferPtr sample; // this clip is its only holder
    // A streamed file: the clip counts as one user of its stream from the
    // record's making to its freeing on the host side (copies share the
    // count), so the reader keeps the frames ahead of the play position
    // filled and never drops them while the clip is on the timeline.
    std::shared_ptr<void> streamUse;
};

class AudioClipStore
{
    using ClipMap = std::map<int32_t, AudioClip>;

public:
    using ClipRecord = ClipMap::node_type;
    using ClipTable = ClipMap;

    AudioClipStore();
    ~AudioClipStore();
    AudioClipStore(const AudioClipStore&) = delete;
    AudioClipStore& operator=(const AudioClipStore&) = delete;

    // Host thread: a clip record for insertClip (gain 1, negative positions 0,
    // a length of 0 or less meaning "to the end of the file").
    static ClipRecord makeClipRecord(int32_t clipId, int32_t trackId, SampleBufferPtr sample,
                                     int64_t startSample, int64_t sourceOffset, int64_t lengthSamples);

    // Owner, never allocating or freeing: stores the record, replacing a clip
    // of the same number; record then holds the replaced clip (or nothing).
    void insertClip(ClipRecord& record) noexcept;
    // Owner: false when there is no such clip; removed receives the clip.
    bool removeClip(int32_t clipId, ClipRecord& removed) noexcept;
    bool setClipGain(int32_t clipId, float gain) noexcept;
    bool setClipLoop(int32_t clipId, int64_t loopStartFrame, int64_t loopEndFrame, bool enabled) noexcept;
    bool setClipFades(int32_t clipId, int64_t fadeInSamples, int64_t fadeOutSamples) noexcept;
    // Owner: every clip moves into removed (which should be empty).
    void clearClips(ClipTable& removed) noexcept;

    // Owner, freeing what they let go of on the calling thread.
    bool removeClip(int32_t clipId);
    void clearClips();
    // Stores a clip of a decoded buffer (not checked for validity: an
    // invalid buffer is stored and stays silent).
    void addClipBuffer(int32_t clipId, int32_t trackId, SampleBufferPtr sample, int64_t startSample,
                       int64_t sourceOffset, int64_t lengthSamples);

    // Owner (the audio thread while rendering). Adds the clips' audio of one span at timeline position
    // spanPosition into channels 0 and 1 (or their average on a mono output).
    void render(float* const* outputs, int numChannels, int numSamples, int64_t spanPosition,
                double deviceSampleRate) noexcept;

    // Owner: adds the span's audio of the clips on trackId into left and
    // right (both non-null, stereo); false when none of them sounds in it.
    // Positions are render samples at deviceSampleRate; the clips' start
    // and length are timeline samples placed by scale.
    bool renderTrack(int32_t trackId, float* left, float* right, int numSamples, int64_t spanPosition,
                     double deviceSampleRate, const TimelineScale& scale) noexcept;
    // Owner: calls visit(const AudioClip&) for every clip in clip order.
    template <typename Visit> void visitClips(Visit&& visit) const noexcept
    {
        for (const auto& entry : clips)
            visit(entry.second);
    }
    // Any thread with the clip's buffer at hand: how many device samples
    // the clip sounds for at deviceSampleRate (0 for an invalid buffer).
    static int64_t windowLength(const AudioClip& clip, double deviceSampleRate) noexcept;
    // The same for a render at deviceSampleRate of a timeline placed by
    // scale (the explicit length counts in timeline samples).
    static int64_t windowLength(const AudioClip& clip, double deviceSampleRate,
                                const TimelineScale& scale) noexcept;

    // Owner, for inspection: a copy of the clip (sharing its buffer).
    bool getClip(int32_t clipId, AudioClip& copy) const;
    size_t getNumClips() const;
    // Owner: the timeline sample after the last one any clip sounds at
    // deviceSampleRate, -1 when no clip sounds.
    int64_t lastClipEnd(double deviceSampleRate) const noexcept;
    // The same in render samples of a render placed by scale.
    int64_t lastClipEnd(double deviceSampleRate, const TimelineScale& scale) const noexcept;

private:
    // The window with the length as given or (toFileEnd) to the file's end.
    static int64_t windowOf(const AudioClip& clip, double deviceSampleRate, bool toFileEnd) noexcept;
    // Adds one clip's audio of the span as render does; false when it is silent there.
    static bool renderClipInto(const AudioClip& clip, float* const* outputs, int numChannels, int numSamples,
                               int64_t spanPosition, double deviceSampleRate,
                               const TimelineScale& scale) noexcept;

    ClipMap clips;
};
