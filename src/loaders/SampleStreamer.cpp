/*
 * Runs one background thread that decodes frames of open sample files ahead of the voices playing
 * them. A loader's call to open decodes the preload on the calling thread and then lists the
 * stream by weak reference; the thread turns that list into strong references each pass, reads or
 * evicts with the mutex released, and sleeps when nothing was read. The mutex guards the list,
 * both flags and the thread handle. The wake condition carries news to the thread, progress
 * carries it back to waitForVoices.
 */
#include "loaders/SampleStreamer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <pthread.h>

namespace
{
std::atomic<int64_t> preloadSetting{defaultSamplePreloadFrames};

// The process's streamer once made, for the fork handler.
std::atomic<SampleStreamer*> processStreamer{nullptr};

void forgetReaderInChild() noexcept
{
    if (SampleStreamer* streamer = processStreamer.load(std::memory_order_acquire))
        streamer->forgetReaderInChild();
}

// Registered during static initialisation. Only the child slot is filled, so a fork runs nothing
// of ours in the parent.
const bool forkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetReaderInChild) == 0;

// frame + lead, from frame 0 at least and saturated: a voice may report any
// frame (a clip's hostile offset), and the reader then fills to the end.
int64_t framesAhead(int64_t frame, int64_t lead) noexcept
{
    const int64_t from = std::max<int64_t>(0, frame);
    lead = std::max<int64_t>(0, lead);
    // The comparison comes before the addition because signed overflow is undefined. A frame of -5
    // with a lead of 100 gives 100; a frame 10 below the maximum with the same lead gives the
    // maximum.
    return from > std::numeric_limits<int64_t>::max() - lead ? std::numeric_limits<int64_t>::max()
                                                             : from + lead;
}

// A steady clock, so setting the system time can neither trigger nor delay an eviction.
int64_t nowNanos() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

int64_t samplePreloadFrames() noexcept
{
    return preloadSetting.load(std::memory_order_relaxed);
}

// Negative values are ignored and 0 is kept as it is; anything else is raised to the minimum, so
// 100 is stored as 4096.
void setSamplePreloadFrames(int64_t frames) noexcept
{
    if (frames < 0)
        return;
    preloadSetting.store(frames == 0 ? 0 : std::max(frames, minSamplePreloadFrames),
                         std::memory_order_relaxed);
}

SampleStreamer& sampleStreamer()
{
    static SampleStreamer streamer;
    // The pointer is published only after the streamer is fully constructed, and the static
    // initialiser makes that happen once even when threads race here. The release store pairs with
    // the acquire load in the fork handler.
    static const bool registered = []
    {
        processStreamer.store(&streamer, std::memory_order_release);
        return forkHandlerRegistered;
    }();
    (void)registered;
    return streamer;
}

SampleStreamer::SampleStreamer() : SampleStreamer(Timing()) {}

SampleStreamer::SampleStreamer(const Timing& chosen) : timing(chosen) {}

SampleStreamer::~SampleStreamer()
{
    {
        // Set under the mutex so that the reader cannot miss it between testing its wait condition
        // and falling asleep.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (reader.joinable())
        reader.join();
}

std::shared_ptr<FileSampleStream> SampleStreamer::open(int64_t frames, int64_t preloadFrames,
                                                       size_t bytesPerFrame,
                                                       std::unique_ptr<SampleStreamSource> source,
                                                       std::string& error, const std::string& path)
{
    std::shared_ptr<FileSampleStream> stream =
        FileSampleStream::create(frames, preloadFrames, bytesPerFrame, std::move(source), error);
    if (!stream)
        return nullptr;
    stream->setSourcePath(path);
    // The preload is decoded before the stream is listed, so the reader thread cannot use the same
    // source at the same time.
    if (!stream->fillPreload())
    {
        error = "Sample file could not be read.";
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        startReaderLocked();
        streams.push_back(stream);
        kicked = true;
    }
    wake.notify_all();
    return stream;
}

// The new thread first takes the mutex the caller holds, so it sees whatever the caller adds
// before unlocking.
void SampleStreamer::startReaderLocked()
{
    if (!reader.joinable() && !stopping)
        reader = std::thread([this] { run(); });
}

void SampleStreamer::ensureReader()
{
    std::lock_guard<std::mutex> lock(mutex);
    startReaderLocked();
}

void SampleStreamer::forgetReaderInChild() noexcept
{
    // The old objects are left as they are (their destructors would wait for
    // a thread that is not here); fresh ones take their places.
    new (&mutex) std::mutex();
    new (&wake) std::condition_variable();
    new (&progress) std::condition_variable();
    // A fresh thread object is not joinable, which is what startReaderLocked tests before it
    // starts a reader.
    new (&reader) std::thread();
    kicked = true;
}

// With the furthest voice at frame 100000 and the default read-ahead of 262144 the goal is 362144,
// or the stream's readable limit when that is lower.
int64_t SampleStreamer::target(const FileSampleStream& stream) const noexcept
{
    const int64_t ahead = framesAhead(stream.furthestFrame(), timing.readAheadFrames);
    return std::min(stream.readableLimit(), ahead);
}

bool SampleStreamer::serve(std::vector<std::shared_ptr<FileSampleStream>>& live, bool& anyBusy)
{
    const int64_t now = nowNanos();
    const int64_t evictAfter = static_cast<int64_t>(timing.evictAfterMillis) * 1000000;
    std::vector<std::pair<int64_t, FileSampleStream*>> needy; // lead, stream
    for (const auto& stream : live)
    {
        if (stream->activeVoices() > 0)
        {
            anyBusy = true;
            // Refreshed on every pass that sees a voice, so the idle time counts from the last
            // such pass.
            stream->lastPlayedNanos = now;
            const int64_t goal = target(*stream);
            // The sort key is the lead left: filled to 70000 with a voice at 60000 (10000) goes
            // before filled to 200000 with a voice at 100000.
            if (stream->filledFrames() < goal)
                needy.emplace_back(stream->filledFrames() - stream->furthestFrame(), stream.get());
        }
        else if (stream->filledFrames() > stream->preloadFrames())
        {
            anyBusy = true;
            if (now - stream->lastPlayedNanos >= evictAfter)
                stream->evict();
        }
    }
    // The stream closest to running dry reads first; each takes one chunk a
    // pass, so a long fill never holds up the others.
    std::sort(needy.begin(), needy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool readAny = false;
    for (const auto& entry : needy)
    {
        FileSampleStream& stream = *entry.second;
        // The goal is worked out again because voices may have moved on while other streams were
        // read.
        const int64_t want = std::min(timing.chunkFrames, target(stream) - stream.filledFrames());
        // A read that yields no frames does not count as progress; otherwise a failing file would
        // keep run looping without sleep.
        if (want > 0 && stream.fillNext(want) > 0)
            readAny = true;
    }
    return readAny;
}

void SampleStreamer::run()
{
    std::vector<std::shared_ptr<FileSampleStream>> live;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
            // Cleared under the lock that also covers copying the list, so a kick arriving during
            // the pass stays set and cuts the next wait short.
            kicked = false;
            // Compacts the list in place while copying it: live A, expired B, live C becomes A, C.
            // The address test avoids moving an entry onto itself.
            auto keep = streams.begin();
            for (auto& weak : streams)
                if (auto stream = weak.lock())
                {
                    live.push_back(std::move(stream));
                    if (&*keep != &weak)
                        *keep = std::move(weak);
                    ++keep;
                }
            streams.erase(keep, streams.end());
        }
        bool busy = false;
        const bool readAny = serve(live, busy);
        live.clear(); // a stream released meanwhile ends here, not later
        if (readAny)
        {
            progress.notify_all();
            continue;
        }
        // Waiters are told even when nothing was read, since a voice may have ended or a limit
        // changed.
        progress.notify_all();
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(busy ? timing.pollMillis : timing.idlePollMillis),
                      [this] { return stopping || kicked; });
    }
}

bool SampleStreamer::waitForVoices(int64_t minLead, int timeoutMillis)
{
    // One fixed deadline, so repeated wake-ups do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    minLead = std::min(minLead, timing.readAheadFrames); // never more than the reader fills
    std::unique_lock<std::mutex> lock(mutex);
    startReaderLocked();
    for (;;)
    {
        bool ready = true;
        for (const auto& weak : streams)
        {
            std::shared_ptr<FileSampleStream> stream = weak.lock();
            if (!stream || stream->activeVoices() == 0)
                continue;
            const int64_t need =
                std::min(stream->readableLimit(), framesAhead(stream->furthestFrame(), minLead));
            if (stream->readableFrames() < need)
            {
                ready = false;
                break;
            }
        }
        if (ready)
            return true;
        // Asks for a pass at once in each round; the wait below releases the mutex, which the
        // reader needs to copy the list.
        kicked = true;
        wake.notify_all();
        if (progress.wait_until(lock, deadline) == std::cv_status::timeout)
            return false;
    }
}

uint64_t SampleStreamer::underrunCount()
{
    // The live streams are held while the retired total is read, so none of
    // them is counted twice.
    std::vector<std::shared_ptr<FileSampleStream>> live;
    // Taken after live is declared, so it is released first, and a stream whose last reference is
    // held here is destroyed outside the lock.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& weak : streams)
        if (auto stream = weak.lock())
            live.push_back(std::move(stream));
    uint64_t total = retiredStreamUnderruns();
    for (const auto& stream : live)
        total += stream->underrunCount() + stream->readFailures();
    return total;
}

uint64_t SampleStreamer::residentBytes()
{
    uint64_t total = 0;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& weak : streams)
        if (auto stream = weak.lock())
            total += stream->residentBytes();
    return total;
}

size_t SampleStreamer::streamCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t count = 0;
    for (const auto& weak : streams)
        count += weak.expired() ? 0 : 1;
    return count;
}
