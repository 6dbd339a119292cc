/*
 * Spawns the probe with posix_spawn, then alternates between asking waitpid for its exit and
 * polling its two pipes. Each pipe is emptied by drain into a bounded string, and drain's result
 * tells the loop whether that pipe is still open. When the loop ends the process group is killed,
 * reap collects a child whose exit was not yet seen, and the raw wait status is mapped to an
 * outcome. All working state is local to the call. The child's side needs only the fixed
 * descriptor number.
 */
#include "plugins/scan/ProbeRunner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

// Owns both descriptors of one pipe. Copying is deleted because two owners would close the same
// number twice.
class Pipe
{
public:
    Pipe() noexcept
    {
        // O_CLOEXEC is set in the same call that opens the pipe, so a child started by another
        // thread at that moment does not keep these ends after its exec. On failure both ends are
        // -1, which ok() reports and closeOne skips.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            fds[0] = fds[1] = -1;
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const noexcept { return fds[0] >= 0; }
    int readEnd() const noexcept { return fds[0]; }
    int writeEnd() const noexcept { return fds[1]; }
    void closeRead() noexcept { closeOne(fds[0]); }
    void closeWrite() noexcept { closeOne(fds[1]); }

private:
    static void closeOne(int& fd) noexcept
    {
        if (fd >= 0)
            ::close(fd);
        // Makes a second close harmless: runProbe closes the write ends early and the destructor
        // closes them again, by which time another thread may have been given the same number.
        fd = -1;
    }
    int fds[2] = {-1, -1};
};

// Reads what is there; false at end of stream or on an error other than
// EINTR/EAGAIN. Keeps the first `limit` bytes (keepTail: the last ones).
bool drain(int fd, std::string& into, size_t limit, bool keepTail, bool& truncated) noexcept
{
    char buffer[8192];
    for (;;)
    {
        // The descriptor must be non-blocking, or this read would wait on an empty pipe and hold
        // up the time limit.
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got > 0)
        {
            try
            {
                if (keepTail)
                {
                    // With a limit of 4096, 4000 bytes held and 200 read, the string grows to 4200
                    // and its first 104 bytes are dropped.
                    into.append(buffer, static_cast<size_t>(got));
                    if (into.size() > limit)
                    {
                        into.erase(0, into.size() - limit);
                        truncated = true;
                    }
                }
                else
                {
                    // With a limit of 100, 90 bytes held and 30 read, room is 10, so 10 are kept
                    // and truncated is set. Once full, room is 0, but reading goes on so that the
                    // child does not block on a full pipe.
                    const size_t room = limit > into.size() ? limit - into.size() : 0;
                    into.append(buffer, std::min(room, static_cast<size_t>(got)));
                    if (static_cast<size_t>(got) > room)
                        truncated = true;
                }
            }
            catch (...)
            {
                // An allocation that fails costs this chunk only; the pipe must still be emptied,
                // and an exception leaving a noexcept function would end the host.
                truncated = true;
            }
            continue;
        }
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Gives text such as "signal 9 (Killed)", or the number alone when the system has no name for it.
std::string signalText(int signal)
{
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

void killGroup(pid_t pid) noexcept
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Reaps the child within a bound; false when it could not be reaped (it
// stays a zombie, or the host ignores SIGCHLD and the system reaped it).
bool reap(pid_t pid, int& status, Clock::time_point until) noexcept
{
    // The time is checked after waitpid, so there is at least one attempt even if the bound has
    // already passed. The status is meaningful only when this returns true.
    for (;;)
    {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= until)
            return false;
        ::usleep(1000);
    }
}
} // namespace

ProbeOutcome runProbe(const std::vector<std::string>& argv, const ProbeLimits& limits,
                      const std::vector<std::string>& environment) noexcept
{
    // Starts as failed and not started, so the early returns below need to fill in only the
    // detail.
    ProbeOutcome outcome;
    try
    {
        if (argv.empty())
        {
            outcome.detail = "No probe program was given.";
            return outcome;
        }
        Pipe findings;
        Pipe output;
        if (!findings.ok() || !output.ok())
        {
            outcome.detail = std::string("Could not make the probe's pipes: ") + std::strerror(errno) + ".";
            return outcome;
        }

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // The child performs these actions in the order they are added. Closing from 4 upwards has
        // to come last, since the pipe ends being duplicated normally lie in that range.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output.writeEnd(), 1);
        posix_spawn_file_actions_adddup2(&actions, output.writeEnd(), 2);
        posix_spawn_file_actions_adddup2(&actions, findings.writeEnd(), 3);
        // Nothing else the host has open reaches the plug-in.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        // Blocked and ignored signals survive an exec. The empty mask and the full default set
        // keep the host thread's choices from reaching the probe.
        sigset_t noSignals;
        sigset_t allSignals;
        sigemptyset(&noSignals);
        sigfillset(&allSignals);
        posix_spawnattr_setsigmask(&attributes, &noSignals);
        posix_spawnattr_setsigdefault(&attributes, &allSignals);
        // Group 0 means a new group numbered like the child's own pid, which is what lets
        // killGroup address it as -pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        // Attributes whose flag is missing here are ignored by posix_spawn.
        posix_spawnattr_setflags(&attributes,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

        // These pointers refer to the caller's strings, which must stay unchanged until the spawn
        // returns. The closing null marks the end of the list.
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);

        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        pid_t pid = -1;
        // posix_spawn returns the error number itself, hence strerror(spawned) below and not
        // errno.
        const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(),
                                          environment.empty() ? environ : envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // While the host held a write end, read would never report end of stream, even after the
        // child had gone.
        findings.closeWrite();
        output.closeWrite();
        if (spawned != 0)
        {
            outcome.detail =
                "Could not start the probe program " + argv[0] + ": " + std::strerror(spawned) + ".";
            return outcome;
        }

        outcome.started = true;
        ::fcntl(findings.readEnd(), F_SETFL, O_NONBLOCK);
        ::fcntl(output.readEnd(), F_SETFL, O_NONBLOCK);
        // A limit of zero or less becomes 1 ms. The steady clock keeps the deadline unaffected by
        // changes to the system time.
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(limits.timeoutMs, 1));
        bool findingsOpen = true;
        bool outputOpen = true;
        bool outputTruncated = false;
        bool exited = false;
        bool timedOut = false;
        int status = 0;
        // Both pipes closing does not end the loop, since the child may go on running without
        // them. It is left at the deadline, on the child's exit or when poll fails.
        while (findingsOpen || outputOpen || !exited)
        {
            const auto now = Clock::now();
            if (now >= deadline)
            {
                timedOut = true;
                break;
            }
            if (!exited)
            {
                // The exit is looked for before the last drains: by then everything the child
                // itself wrote is in the pipes.
                const pid_t got = ::waitpid(pid, &status, WNOHANG);
                if (got == pid || (got < 0 && errno == ECHILD))
                {
                    exited = true;
                    // -1 marks a status that cannot be read; the code at the end tests for it
                    // before using the W... macros.
                    if (got < 0)
                        status = -1; // reaped by the system: judged by the findings alone
                }
            }
            if (exited)
            {
                // What is left in the pipes; a process the probe started that
                // still holds them does not keep the scan waiting.
                if (findingsOpen)
                    drain(findings.readEnd(), outcome.findings, limits.findingsLimit, false,
                          outcome.findingsTruncated);
                if (outputOpen)
                    drain(output.readEnd(), outcome.output, limits.outputLimit, true, outputTruncated);
                break;
            }
            // Only open pipes are listed, packed from index 0. With none left, poll serves as a
            // plain sleep of up to 5 ms.
            pollfd fds[2];
            nfds_t count = 0;
            if (findingsOpen)
                fds[count++] = {findings.readEnd(), POLLIN, 0};
            if (outputOpen)
                fds[count++] = {output.readEnd(), POLLIN, 0};
            // The cast rounds down, so with 0.4 ms left it gives 0; the added 1 keeps poll from
            // spinning without a wait until the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // Short waits while both pipes are open, to notice the exit of a
            // child whose descendants keep them open.
            const int wait = static_cast<int>(std::min<long long>(left + 1, count == 0 ? 5 : 20));
            const int ready = ::poll(fds, count, wait);
            if (ready < 0 && errno != EINTR)
                break;
            for (nfds_t i = 0; ready > 0 && i < count; ++i)
            {
                // POLLHUP is reported without being asked for, so a closed pipe gets here too and
                // drain finds its end.
                if (fds[i].revents == 0)
                    continue;
                if (fds[i].fd == findings.readEnd())
                    findingsOpen = drain(findings.readEnd(), outcome.findings, limits.findingsLimit, false,
                                         outcome.findingsTruncated);
                else
                    outputOpen =
                        drain(output.readEnd(), outcome.output, limits.outputLimit, true, outputTruncated);
            }
        }

        // The probe's whole group goes, whatever it left running.
        killGroup(pid);
        // The SIGKILL just sent should end the child quickly, but the wait is bounded to two
        // seconds so that a stuck one cannot hold the caller.
        if (!exited)
        {
            const bool reaped = reap(pid, status, Clock::now() + std::chrono::seconds(2));
            if (!reaped)
                status = -1;
        }

        // Tested first, because a child killed at the limit has a SIGKILL status and would
        // otherwise be reported as crashed.
        if (timedOut)
        {
            outcome.status = ProbeOutcome::Status::timedOut;
            outcome.detail = "The probe gave no answer within " + std::to_string(limits.timeoutMs) + " ms.";
        }
        else if (status != -1 && WIFSIGNALED(status))
        {
            outcome.status = ProbeOutcome::Status::crashed;
            outcome.detail = "The probe ended with " + signalText(WTERMSIG(status)) + ".";
        }
        else if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        {
            outcome.status = ProbeOutcome::Status::finished;
        }
        else if (status == -1)
        {
            // No status to read: finished if the findings are complete, which
            // the caller checks.
            outcome.status = ProbeOutcome::Status::finished;
        }
        else
        {
            outcome.status = ProbeOutcome::Status::failed;
            outcome.detail = "The probe exited with status " + std::to_string(WEXITSTATUS(status)) + ".";
        }
    }
    catch (...)
    {
        outcome.status = ProbeOutcome::Status::failed;
        outcome.detail = "The probe could not be run.";
    }
    return outcome;
}

// Must match the target of the findings dup2 in runProbe.
int probeFindingsDescriptor() noexcept
{
    return 3;
}
