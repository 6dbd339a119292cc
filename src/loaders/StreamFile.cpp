#include "loaders/StreamFile.h"

#include "loaders/FileBytes.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
// Descriptors the process keeps for everything else: streams stop taking
// new ones this far below the limit (their samples are then read whole).
constexpr uint64_t reservedDescriptors = 256;

std::atomic<uint64_t> openFiles{0};
std::atomic<uint64_t> fileBudget{0};
std::atomic<uint64_t> limitRaisedFrom{0};
std::atomic<uint64_t> limitRaisedTo{0};

uint64_t countOf(rlim_t value) noexcept
{
    return value == RLIM_INFINITY ? uint64_t{INT64_MAX} : static_cast<uint64_t>(value);
}

void raiseDescriptorLimit() noexcept
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max)
    {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        {
            limitRaisedFrom.store(countOf(limit.rlim_cur));
            limitRaisedTo.store(countOf(raised.rlim_cur));
            limit = raised;
        }
    }
    const uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_cur;
    fileBudget.store(soft > 2 * reservedDescriptors ? soft - reservedDescriptors : soft / 2);
}
} // namespace

std::shared_ptr<StreamFile> StreamFile::open(const char* path)
{
    static std::once_flag raised;
    std::call_once(raised, raiseDescriptorLimit);
    if (openFiles.fetch_add(1) >= fileBudget.load())
    {
        openFiles.fetch_sub(1);
        return nullptr;
    }
    uint64_t size = 0;
    const int fd = openRegularFile(path, size);
    std::shared_ptr<StreamFile> file(fd >= 0 ? new (std::nothrow) StreamFile(fd, size) : nullptr);
    if (!file)
    {
        if (fd >= 0)
            ::close(fd);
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
    ::close(fd);
    openFiles.fetch_sub(1);
}

uint64_t StreamFile::readAt(uint64_t offset, uint64_t length, uint8_t* out) const noexcept
{
    uint64_t done = 0;
    while (done < length)
    {
        const uint64_t want = std::min<uint64_t>(length - done, uint64_t{1} << 30);
        const ssize_t got =
            ::pread(fd, out + done, static_cast<size_t>(want), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    return done;
}
