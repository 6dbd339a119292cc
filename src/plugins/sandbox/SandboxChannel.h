#pragma once
// The control channel between the engine and a plug-in sandbox: framed
// messages over a stream socket, each send and receive bounded by a
// deadline, and a descriptor passed beside a frame (the block area).
//
// Threads: one caller at a time per channel (the engine side serialises).

#include <cstdint>
#include <string>
#include <vector>

class SandboxChannel
{
public:
    explicit SandboxChannel(int socket = -1) : descriptor(socket) {}
    ~SandboxChannel();
    SandboxChannel(const SandboxChannel&) = delete;
    SandboxChannel& operator=(const SandboxChannel&) = delete;

    int socket() const noexcept { return descriptor; }
    void close() noexcept;
    // Gives the socket up without closing it.
    int release() noexcept
    {
        const int socket = descriptor;
        descriptor = -1;
        return socket;
    }

    // False when the peer is gone or the deadline (ms from now; negative:
    // none) passed; error says which. passed, when not -1, goes with the
    // frame (SCM_RIGHTS).
    bool send(const std::vector<char>& frame, int timeoutMs, std::string& error, int passed = -1);
    // A frame, and a descriptor that came with it into *received (-1 when
    // none; may be null).
    bool receive(std::vector<char>& frame, int timeoutMs, std::string& error, int* received = nullptr);

private:
    bool waitFor(short events, int64_t deadlineMs, std::string& error);
    bool readExactly(char* into, size_t bytes, int64_t deadlineMs, std::string& error, int* received);
    int descriptor = -1;
};
