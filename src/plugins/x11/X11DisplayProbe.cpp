#include "plugins/x11/X11DisplayProbe.h"
#include "core/LibraryPin.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

enum class Answer
{
    nobodyListens, // Xlib fails at once: no hang
    answered,
    silent,
};

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on one descriptor until the deadline; false on timeout.
bool waitFor(int descriptor, short events, Clock::time_point deadline)
{
    for (;;)
    {
        pollfd entry{descriptor, events, 0};
        const int ready = poll(&entry, 1, millisecondsLeft(deadline));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true; // a failing descriptor is no hang
    }
}

// Connects without blocking past the deadline and asks the server for a
// connection: any reply or a closed connection is an answer.
Answer probeAddress(const sockaddr* address, socklen_t length, int family, Clock::time_point deadline)
{
    const int descriptor = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return Answer::nobodyListens;
    if (connect(descriptor, address, length) != 0)
    {
        bool connected = false;
        if (errno == EINPROGRESS)
        {
            // TCP: connected once writable, unless the socket reports an error.
            if (!waitFor(descriptor, POLLOUT, deadline))
            {
                close(descriptor);
                return Answer::silent;
            }
            int error = 0;
            socklen_t size = sizeof(error);
            connected = getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        else if (errno == EAGAIN)
        {
            // A unix socket whose backlog is full; Xlib would wait there.
            while (!connected && errno == EAGAIN && millisecondsLeft(deadline) > 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                connected = connect(descriptor, address, length) == 0;
            }
            if (!connected && errno == EAGAIN)
            {
                close(descriptor);
                return Answer::silent;
            }
        }
        if (!connected)
        {
            close(descriptor);
            return Answer::nobodyListens;
        }
    }
    Answer result = Answer::silent;
    // Byte order 'l', protocol 11.0, no authorisation name or data.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (send(descriptor, setup, sizeof(setup), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(setup)))
        result = Answer::answered; // the server closed the connection already: Xlib fails at once
    else if (waitFor(descriptor, POLLIN, deadline))
        result = Answer::answered;
    close(descriptor);
    return result;
}

Answer probeUnix(const std::string& path, bool abstract, Clock::time_point deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof(address.sun_path))
        return Answer::nobodyListens;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return probeAddress(reinterpret_cast<const sockaddr*>(&address), length, AF_UNIX, deadline);
}

Answer probeTcp(const std::string& host, int displayNumber, Clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + displayNumber);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return Answer::nobodyListens;
    Answer result = Answer::nobodyListens;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
    {
        result = probeAddress(entry->ai_addr, entry->ai_addrlen, entry->ai_family, deadline);
        if (result != Answer::nobodyListens)
            break;
    }
    freeaddrinfo(found);
    return result;
}

// Where Xlib (through xcb) connects for a DISPLAY text:
// [protocol/][host]:number[.screen], or a socket path before the colon.
Answer probeDisplay(const std::string& display, Clock::time_point deadline)
{
    std::string text = display;
    std::string protocol;
    const size_t slash = text.find('/');
    if (slash != std::string::npos && slash != 0 && slash < text.rfind(':'))
    {
        protocol = text.substr(0, slash);
        text = text.substr(slash + 1);
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return Answer::nobodyListens; // Xlib refuses the text at once
    std::string host = text.substr(0, colon);
    const std::string rest = text.substr(colon + 1);
    if (!host.empty() && host.back() == ':')
        return Answer::nobodyListens; // DECnet "host::n": not on Linux
    if (!host.empty() && host.front() == '/')
        return probeUnix(host, false, deadline);
    int number = 0;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && number < 100000)
        number = number * 10 + (rest[digits++] - '0');
    if (digits == 0)
        return Answer::nobodyListens;

    if (host.empty() || host == "unix" || protocol == "unix")
    {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        // Xlib tries the abstract name first and the file when nobody listens there.
        const Answer abstractAnswer = probeUnix(path, true, deadline);
        if (abstractAnswer != Answer::nobodyListens)
            return abstractAnswer;
        return probeUnix(path, false, deadline);
    }
    return probeTcp(host, number, deadline);
}

std::mutex answeredLock;
std::string answeredDisplay;
} // namespace

std::string X11DisplayProbe::silentDisplayReason(const char* display, std::chrono::milliseconds limit)
{
    if (display == nullptr || *display == '\0')
        return {};
    const std::string text = display;
    {
        const std::lock_guard<std::mutex> guard(answeredLock);
        if (text == answeredDisplay)
            return {};
    }

    const Clock::time_point deadline = Clock::now() + limit;
    auto result = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = result->get_future();
    bool finished = false;
    Answer outcome = Answer::silent;
    try
    {
        std::thread prober([text, deadline, result] { result->set_value(probeDisplay(text, deadline)); });
        // A little beyond the probe's own deadline, which bounds every wait
        // but a host name's lookup.
        finished = answer.wait_until(deadline + std::chrono::milliseconds(200)) == std::future_status::ready;
        if (finished)
        {
            prober.join();
            outcome = answer.get();
        }
        else
        {
            keepLibraryLoaded();
            prober.detach();
        }
    }
    catch (const std::exception&)
    {
        return {}; // no thread to probe with: leave the display to Xlib
    }

    if (finished && outcome != Answer::silent)
    {
        if (outcome == Answer::answered)
        {
            const std::lock_guard<std::mutex> guard(answeredLock);
            answeredDisplay = text;
        }
        return {};
    }
    const auto seconds = static_cast<double>(limit.count()) / 1000.0;
    char amount[32];
    std::snprintf(amount, sizeof(amount), "%g", seconds);
    return "the X display \"" + text + "\" did not answer within " + amount + " s.";
}
