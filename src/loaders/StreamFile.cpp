/*
 * Opens regular files for positional reading and holds their number under a process-wide budget.
 * The first open raises the descriptor limit and derives the budget from it. Every open then
 * claims a slot in a shared atomic count before it touches the file, and the slot goes back when
 * the open fails or the last owner lets go. Reads carry their own offset, so callers share no file
 * position.
 */
#include "loaders/StreamFile.h"

#include "loaders/FileBytes.h"
#include "platform/FileAccess.h"
#include "platform/OpenFileLimit.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

namespace
{
// Descriptors the process keeps for everything else: streams stop taking
// new ones this far below the limit (their samples are then read whole).
constexpr uint64_t reservedDescriptors = 256;

std::atomic<uint64_t> openFiles{0};
std::atomic<uint64_t> fileBudget{0};
std::atomic<uint64_t> limitRaisedFrom{0};
std::atomic<uint64_t> limitRaisedTo{0};

void raiseDescriptorLimit() noexcept
{
    const platform::OpenFileLimit limit = platform::raiseOpenFileLimit();
    if (limit.current == 0)
        return;
    if (limit.raisedFrom != 0)
    {
        limitRaisedFrom.store(limit.raisedFrom);
        limitRaisedTo.store(limit.current);
    }
    const uint64_t soft = limit.current;
    // A limit of 1024 leaves 768 for streams. At 512 or less the fixed reserve would take at least
    // half, so streams get half instead: 300 gives 150.
    fileBudget.store(soft > 2 * reservedDescriptors ? soft - reservedDescriptors : soft / 2);
}
} // namespace

std::shared_ptr<StreamFile> StreamFile::open(const char* path)
{
    static std::once_flag raised;
    // Concurrent first callers wait here until the budget is stored; without that they would find
    // it 0 and be refused.
    std::call_once(raised, raiseDescriptorLimit);
    // Claiming before opening keeps two threads from both taking the last slot: with a budget of
    // 768, a claim that finds 768 held is undone.
    if (openFiles.fetch_add(1) >= fileBudget.load())
    {
        openFiles.fetch_sub(1);
        return nullptr;
    }
    uint64_t size = 0;
    const int fd = openRegularFile(path, size);
    std::string name;
    try
    {
        name = path != nullptr ? path : "";
    }
    catch (...)
    {
    }
    std::shared_ptr<StreamFile> file(fd >= 0 ? new (std::nothrow) StreamFile(fd, size, std::move(name))
                                             : nullptr);
    if (!file)
    {
        platform::closeFile(fd);
        openFiles.fetch_sub(1);
    }
    return file;
}

uint64_t StreamFile::openFileLimitRaisedFrom() noexcept
{
    return limitRaisedFrom.load();
}

uint64_t StreamFile::openFileLimitRaisedTo() noexcept
{
    return limitRaisedTo.load();
}

StreamFile::~StreamFile()
{
    platform::closeFile(fd);
    openFiles.fetch_sub(1);
}

uint64_t StreamFile::readAt(uint64_t offset, uint64_t length, uint8_t* out) const noexcept
{
    uint64_t done = 0;
    while (done < length)
    {
        // At most 1 GiB is asked for at once, so 2.5 GiB takes at least three reads.
        const uint64_t want = std::min<uint64_t>(length - done, uint64_t{1} << 30);
        const int64_t got = platform::readAt(fd, out + done, static_cast<size_t>(want), offset + done);
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    return done;
}
