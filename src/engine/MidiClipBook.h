#pragma once
// The host's copy of the MIDI clips: where each one lies, its content as the
// audio thread last received it and the events added since, from which the
// next content is built and handed over.
//
// Publishing is coalesced: a content copies the clip's whole event list, so
// publishing one per added event would make a clip of N events cost O(N^2)
// to build. Instead an edit marks the clip dirty, and the dirty clips are
// published only once the audio thread has taken the previous publication
// and a pause has passed since it (at least minimumPause, and four times
// what the last publication took, so that publishing never takes more than
// a fifth of the time edits keep coming). A thread of the book's own
// publishes what is still dirty once the pause is over, so the last edit of
// a burst reaches the audio thread within that pause and a block without the
// host calling again; publishNow does it at once (before the transport
// starts, seeks or a render begins).
//
// Threads: every member takes the book's lock (edits from the engine's
// serialized calls, publications from the book's thread); the publish
// callback runs with it held, which keeps the commands it posts in the order
// of the edits. A publication's command on the audio thread only counts
// itself taken (an atomic).

#include "render/clips/MidiClipContent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class MidiClipBook
{
public:
    struct Entry
    {
        int32_t trackId = 0;
        int64_t startSample = 0;
        int64_t lengthSamples = 0;        // 0: until the last event
        MidiClipContentPtr content;       // as last published
        std::vector<MidiClipEvent> added; // since, in the order added
        int64_t addedEnd = 0;             // the offset after the last added event
    };
    // Posts the clip's new content to the audio thread; the command must
    // increment taken when it runs there.
    using Publish =
        std::function<void(int32_t clipId, const MidiClipContentPtr& content, std::atomic<uint64_t>& taken)>;
    static constexpr std::chrono::microseconds minimumPause{2000};

    explicit MidiClipBook(Publish publish);
    ~MidiClipBook();
    MidiClipBook(const MidiClipBook&) = delete;
    MidiClipBook& operator=(const MidiClipBook&) = delete;

    // A new, empty clip (replacing one of that number, with what was added to it).
    Entry create(int32_t clipId, int32_t trackId, int64_t startSample, int64_t lengthSamples);
    // A clip with this content (replacing one of that number).
    Entry createWith(int32_t clipId, int32_t trackId, int64_t startSample, MidiClipContentPtr content);
    bool contains(int32_t clipId);
    // Adds events to the clip, to be published; false when there is no such clip.
    bool addEvents(int32_t clipId, const MidiClipEvent* events, size_t count);
    // The clip's new place; false when there is no such clip.
    bool move(int32_t clipId, int32_t trackId, int64_t startSample, Entry& moved);
    bool remove(int32_t clipId);
    void clear();
    // Publishes every dirty clip now.
    void publishNow();
    // In a child made by fork: the book has no thread and its lock is free.
    void forgetThreadAfterFork() noexcept;

    // The clip's track; false when there is no such clip.
    bool trackOf(int32_t clipId, int32_t& trackId);
    // Calls visit(content, added) for every clip of the track (content as
    // last published, the events added since), under the book's lock.
    void
    visitTrack(int32_t trackId,
               const std::function<void(const MidiClipContent&, const std::vector<MidiClipEvent>&)>& visit);

    // {"clips":[{"id":1,"trackId":2,"startSample":0,"lengthSamples":96000,"events":40}]}
    std::string json();

private:
    Entry& resetLocked(int32_t clipId, int32_t trackId, int64_t startSample, MidiClipContentPtr content);
    void publishDirtyLocked();
    void publishDueLocked(); // when the audio thread has the last one and the pause is over
    void ensureThreadLocked();
    void run();

    Publish publish;
    std::mutex lock;
    std::condition_variable wake;
    std::map<int32_t, Entry> clips;
    std::set<int32_t> dirty;
    std::atomic<uint64_t> taken{0}; // publications the audio thread has run
    uint64_t posted = 0;
    std::chrono::steady_clock::time_point nextAllowed{};
    std::chrono::steady_clock::time_point lastPublished{};
    std::unique_ptr<std::thread> thread;
    int threadProcess = 0; // the process that started it: a forked child has none
    bool stopping = false;
};
