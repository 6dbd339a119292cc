#include "loaders/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Bytes hashed at each end of the file.
constexpr int64_t edgeBytes = 65536;

uint64_t hashBytes(uint64_t hash, const unsigned char* bytes, ssize_t count) noexcept
{
    for (ssize_t i = 0; i < count; ++i)
    {
        hash ^= bytes[i];
        hash *= 1099511628211ull; // FNV-1a
    }
    return hash;
}

// False when a read fails; a short read only hashes what came back.
bool hashRange(int descriptor, int64_t offset, int64_t length, uint64_t& hash)
{
    std::vector<unsigned char> chunk(static_cast<size_t>(length < edgeBytes ? length : edgeBytes));
    while (length > 0)
    {
        const ssize_t read = pread(
            descriptor, chunk.data(),
            chunk.size() < static_cast<size_t>(length) ? chunk.size() : static_cast<size_t>(length), offset);
        if (read < 0)
            return false;
        if (read == 0)
            return true;
        hash = hashBytes(hash, chunk.data(), read);
        offset += read;
        length -= read;
    }
    return true;
}
} // namespace

bool identifyFile(const char* path, FileIdentity& identity)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    // Only regular files are examined: opening a FIFO would wait for a
    // writer, and a device need not end.
    struct stat pathInfo = {};
    if (stat(path, &pathInfo) != 0 || !S_ISREG(pathInfo.st_mode))
        return false;
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return false;
    struct stat info = {};
    bool known = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    if (known)
    {
        identity.path = path;
        identity.size = static_cast<int64_t>(info.st_size);
        identity.device = static_cast<uint64_t>(info.st_dev);
        identity.inode = static_cast<uint64_t>(info.st_ino);
        identity.modifiedNanoseconds =
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        identity.changedNanoseconds =
            static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
        uint64_t hash = 14695981039346656037ull;
        const int64_t head = identity.size < edgeBytes ? identity.size : edgeBytes;
        known = hashRange(descriptor, 0, head, hash);
        if (known && identity.size > head)
        {
            const int64_t tailStart = identity.size - edgeBytes > head ? identity.size - edgeBytes : head;
            known = hashRange(descriptor, tailStart, identity.size - tailStart, hash);
        }
        identity.edgeHash = hash;
    }
    close(descriptor);
    return known;
}
