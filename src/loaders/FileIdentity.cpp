/*
 * Fills a FileIdentity from the facts of an open descriptor and one running hash over both ends of
 * the file. identifyFile checks the path, opens it, checks again, then lets hashRange feed the
 * head and the tail through hashBytes. The middle of a larger file is not hashed, so a change
 * there shows through the size and times alone.
 */
#include "loaders/FileIdentity.h"

#include "platform/FileAccess.h"

#include <vector>

namespace
{
// Bytes hashed at each end of the file.
constexpr int64_t edgeBytes = 65536;

// Takes the hash so far and returns it continued, so successive ranges hash as if their bytes lay
// end to end.
uint64_t hashBytes(uint64_t hash, const unsigned char* bytes, int64_t count) noexcept
{
    for (int64_t i = 0; i < count; ++i)
    {
        hash ^= bytes[i];
        hash *= 1099511628211ull; // FNV-1a
    }
    return hash;
}

// False when a read fails; a short read only hashes what came back.
bool hashRange(int descriptor, int64_t offset, int64_t length, uint64_t& hash)
{
    // Both callers ask for at most edgeBytes, so the buffer holds the whole range and the loop
    // goes round again just to follow a short read or meet the end.
    std::vector<unsigned char> chunk(static_cast<size_t>(length < edgeBytes ? length : edgeBytes));
    while (length > 0)
    {
        const int64_t read = platform::readAt(
            descriptor, chunk.data(),
            chunk.size() < static_cast<size_t>(length) ? chunk.size() : static_cast<size_t>(length),
            static_cast<uint64_t>(offset));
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
    platform::FileFacts info;
    if (!platform::describePath(path, info) || info.kind != platform::FileKind::regular)
        return false;
    const int descriptor = platform::openForReading(path);
    if (descriptor < 0)
        return false;
    // The path may name another file since the first check, so the facts are taken anew from the
    // descriptor. These are the ones stored.
    bool known = platform::describeOpenFile(descriptor, info) && info.kind == platform::FileKind::regular;
    if (known)
    {
        // The fields are set before the hash is known: after a false return identity may be partly
        // overwritten.
        identity.path = path;
        identity.size = static_cast<int64_t>(info.size);
        identity.device = info.device;
        identity.inode = info.inode;
        identity.modifiedNanoseconds = info.modifiedNanoseconds;
        identity.changedNanoseconds = info.changedNanoseconds;
        uint64_t hash = 14695981039346656037ull;
        const int64_t head = identity.size < edgeBytes ? identity.size : edgeBytes;
        known = hashRange(descriptor, 0, head, hash);
        if (known && identity.size > head)
        {
            // The tail never overlaps the head. At 100000 bytes it starts at 65536 and covers the
            // remaining 34464; at 200000 it starts at 134464, leaving 65536 to 134463 unhashed.
            const int64_t tailStart = identity.size - edgeBytes > head ? identity.size - edgeBytes : head;
            known = hashRange(descriptor, tailStart, identity.size - tailStart, hash);
        }
        identity.edgeHash = hash;
    }
    platform::closeFile(descriptor);
    return known;
}
