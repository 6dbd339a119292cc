#include "StandardOutput.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace orvanel_demo
{

StandardOutputRender::~StandardOutputRender()
{
    if (!file.empty())
        unlink(file.c_str());
    if (!folder.empty())
        rmdir(folder.c_str());
    if (output >= 0)
        close(output);
}

bool StandardOutputRender::begin(std::string& error)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvanel-demo-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
    {
        error =
            "cannot make a temporary folder for the render (" + pattern + "): " + std::strerror(errno) + ".";
        return false;
    }
    folder = name.data();
    file = folder + "/render.wav";
    std::fflush(stdout);
    output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (output < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    {
        error = std::string("cannot move standard output aside: ") + std::strerror(errno) + ".";
        return false;
    }
    return true;
}

bool StandardOutputRender::deliver(std::string& error)
{
    const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
    {
        error = "cannot read the rendered file: " + std::string(std::strerror(errno)) + ".";
        return false;
    }
    // A reader that goes away is an error to report, not a signal that ends
    // the program before it tidies up.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;)
    {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ok = got == 0;
            if (!ok)
                error = "cannot read the rendered file: " + std::string(std::strerror(errno)) + ".";
            break;
        }
        for (ssize_t sent = 0; sent < got && ok;)
        {
            const ssize_t wrote = write(output, buffer.data() + sent, size_t(got - sent));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
            {
                error = "cannot write the WAV to standard output: " + std::string(std::strerror(errno)) + ".";
                ok = false;
                break;
            }
            sent += wrote;
        }
        if (!ok)
            break;
    }
    close(in);
    return ok;
}

bool standardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

} // namespace orvanel_demo
