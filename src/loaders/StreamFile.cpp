#include "loaders/StreamFile.h"

#include "loaders/FileBytes.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
void raiseDescriptorLimit() noexcept
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
} // namespace

std::shared_ptr<StreamFile> StreamFile::open(const char* path)
{
    static std::once_flag raised;
    std::call_once(raised, raiseDescriptorLimit);
    uint64_t size = 0;
    const int fd = openRegularFile(path, size);
    if (fd < 0)
        return nullptr;
    std::shared_ptr<StreamFile> file(new (std::nothrow) StreamFile(fd, size));
    if (!file)
        ::close(fd);
    return file;
}

StreamFile::~StreamFile()
{
    ::close(fd);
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
