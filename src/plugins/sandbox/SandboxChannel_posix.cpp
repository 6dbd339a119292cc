/*
 * Carries frames over a stream socket, each as a 32-bit length in the machine's own byte order
 * followed by that many bytes. send and receive turn their timeout into one absolute deadline and
 * go through waitFor before each transfer, so all partial reads and writes of a frame share one
 * time budget. A failure part way leaves the stream inside a frame, not at the start of the next.
 */
#include "plugins/sandbox/SandboxChannel.h"

#include "plugins/sandbox/SandboxProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace
{
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// -1 means no deadline. A timeout of 0 gives one already reached, so waitFor reports "timeout"
// without polling.
int64_t deadlineFrom(int timeoutMs)
{
    return timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
}
} // namespace

SandboxChannel::~SandboxChannel()
{
    close();
}

void SandboxChannel::close() noexcept
{
    // With the descriptor set to -1 afterwards, a second close, such as the destructor's, does
    // nothing.
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

bool SandboxChannel::waitFor(short events, int64_t deadlineMs, std::string& error)
{
    for (;;)
    {
        int wait = -1;
        if (deadlineMs >= 0)
        {
            const int64_t left = deadlineMs - nowMs();
            if (left <= 0)
            {
                error = "timeout";
                return false;
            }
            wait = static_cast<int>(left);
        }
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, wait);
        // Going round again recomputes the time left, so signals cannot stretch the deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
        {
            error = std::strerror(errno);
            return false;
        }
        if (ready == 0)
            continue; // the deadline is checked above
        // Tested before a hang-up is reported: poll can return POLLIN together with POLLHUP, and
        // bytes the peer left behind can still be read.
        if ((entry.revents & events) != 0)
            return true;
        error = "ended";
        return false;
    }
}

bool SandboxChannel::send(const std::vector<char>& frame, int timeoutMs, std::string& error, int passed)
{
    if (descriptor < 0)
    {
        error = "ended";
        return false;
    }
    const int64_t deadline = deadlineFrom(timeoutMs);
    const uint32_t length = static_cast<uint32_t>(frame.size());
    // One buffer for length and frame lets a single offset track partial writes: a 10-byte frame
    // makes 14 bytes, an empty one 4.
    std::vector<char> bytes(sizeof length + frame.size());
    std::memcpy(bytes.data(), &length, sizeof length);
    if (!frame.empty())
        std::memcpy(bytes.data() + sizeof length, frame.data(), frame.size());
    size_t done = 0;
    while (done < bytes.size())
    {
        if (!waitFor(POLLOUT, deadline, error))
            return false;
        iovec part{bytes.data() + done, bytes.size() - done};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // The descriptor travels with the first bytes written. A retry while done is still 0
        // attaches it again; after a partial write it must not be sent twice.
        if (passed >= 0 && done == 0)
        {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
        }
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE, and MSG_DONTWAIT
        // leaves all blocking to waitFor, where the deadline applies.
        const ssize_t wrote = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error = errno == EPIPE || errno == ECONNRESET ? "ended" : std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Loops because a stream may deliver fewer bytes than asked for. Each pass offers control space,
// since a descriptor may arrive with any part of the frame.
bool SandboxChannel::readExactly(char* into, size_t bytes, int64_t deadlineMs, std::string& error,
                                 int* received)
{
    size_t done = 0;
    while (done < bytes)
    {
        if (!waitFor(POLLIN, deadlineMs, error))
            return false;
        iovec part{into + done, bytes - done};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(descriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error = std::strerror(errno);
            return false;
        }
        // At least one byte was asked for, so 0 means the peer closed its sending side.
        if (got == 0)
        {
            error = "ended";
            return false;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header))
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
                // recvmsg has already opened fd in this process, so when the caller wants none or
                // already has one it is closed here rather than leaked.
                if (received != nullptr && *received < 0)
                    *received = fd;
                else
                    ::close(fd);
            }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool SandboxChannel::receive(std::vector<char>& frame, int timeoutMs, std::string& error, int* received)
{
    // Reset before anything can fail. Once a descriptor is stored it stays there even if the rest
    // of the frame fails, and it is then the caller's to close.
    if (received != nullptr)
        *received = -1;
    if (descriptor < 0)
    {
        error = "ended";
        return false;
    }
    const int64_t deadline = deadlineFrom(timeoutMs);
    uint32_t length = 0;
    if (!readExactly(reinterpret_cast<char*>(&length), sizeof length, deadline, error, received))
        return false;
    // Checked before the buffer is sized, as a 32-bit length could ask for almost 4 GiB.
    if (length > sandbox::maxFrameBytes)
    {
        error = "a frame too long";
        return false;
    }
    frame.assign(length, 0);
    return length == 0 || readExactly(frame.data(), length, deadline, error, received);
}
