/*
 * Keeps a WAV on its way to standard output apart from the program's messages. begin makes a
 * temporary folder, saves the real standard output in a second descriptor and points descriptor 1
 * at standard error; the caller renders into path(), and deliver copies the finished file to the
 * saved descriptor. The destructor tidies up after each outcome, including a begin that failed
 * halfway.
 */
#include "StandardOutput.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "platform/WritableFiles.h"

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

namespace orvanel_demo
{

StandardOutputRender::~StandardOutputRender()
{
    // The file goes first, as a folder has to be empty to be removed.
    if (!file.empty())
        platform::removeFile(file.c_str());
    if (!folder.empty())
        platform::removeFolder(folder.c_str());
    if (output >= 0)
        close(output);
}

bool StandardOutputRender::begin(std::string& error)
{
    const std::string prefix = platform::temporaryFolder() + "/orvanel-demo-";
    if (!platform::createUniqueFolder(prefix, folder))
    {
        error = "cannot make a temporary folder for the render (" + prefix +
                "XXXXXX): " + std::strerror(errno) + ".";
        return false;
    }
    file = folder + "/render.wav";
    // Text still buffered belongs to the old standard output; after dup2 it would come out on
    // standard error.
    std::fflush(stdout);
#if defined(_WIN32)
    // The WAV's bytes go out untranslated.
    _setmode(STDOUT_FILENO, _O_BINARY);
    output = _dup(STDOUT_FILENO);
#else
    // Asking for 3 or higher keeps the copy off the standard descriptors, even if one of them is
    // closed. Close-on-exec keeps started programs from holding the pipe open.
    output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
#endif
    if (output < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    {
        error = std::string("cannot move standard output aside: ") + std::strerror(errno) + ".";
        return false;
    }
    return true;
}

bool StandardOutputRender::deliver(std::string& error)
{
    std::FILE* in = platform::openStream(file.c_str(), "rb");
    if (in == nullptr)
    {
        error = "cannot read the rendered file: " + std::string(std::strerror(errno)) + ".";
        return false;
    }
    // A reader that goes away is an error to report, not a signal that ends
    // the program before it tidies up.
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;)
    {
        const long got = static_cast<long>(std::fread(buffer.data(), 1, buffer.size(), in));
        if (got <= 0)
        {
            // A count of zero means the end of the file or a read error, and only ferror tells
            // which.
            ok = std::ferror(in) == 0;
            if (!ok)
                error = "cannot read the rendered file: " + std::string(std::strerror(errno)) + ".";
            break;
        }
        // A pipe may take part of a block, so the rest is sent again from where it stopped.
        for (long sent = 0; sent < got && ok;)
        {
            const long wrote = static_cast<long>(write(output, buffer.data() + sent, unsigned(got - sent)));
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
    std::fclose(in);
    return ok;
}

bool standardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

} // namespace orvanel_demo
