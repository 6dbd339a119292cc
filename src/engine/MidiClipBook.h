#pragma once
// The host's copy of the MIDI clips: where each one lies and its current
// content, from which every edit builds the next content to hand to the
// audio thread (the store there only ever receives finished contents).
//
// Threads: host side only (the engine's serialized calls).

#include "render/clips/MidiClipContent.h"

#include <cstdint>
#include <map>
#include <string>

class MidiClipBook
{
public:
    struct Entry
    {
        int32_t trackId = 0;
        int64_t startSample = 0;
        int64_t lengthSamples = 0; // 0: until the last event
        MidiClipContentPtr content;
    };

    // A new, empty clip (replacing one of that number).
    const Entry& create(int32_t clipId, int32_t trackId, int64_t startSample, int64_t lengthSamples);
    // A clip with this content (replacing one of that number).
    const Entry& createWith(int32_t clipId, int32_t trackId, int64_t startSample, MidiClipContentPtr content);
    Entry* find(int32_t clipId);
    bool remove(int32_t clipId);
    void clear() { clips.clear(); }

    // {"clips":[{"id":1,"trackId":2,"startSample":0,"lengthSamples":96000,"events":40}]}
    std::string json() const;

private:
    std::map<int32_t, Entry> clips;
};
