#pragma once
// Runs one plug-in probe in a child process: starts the program (spawned, so
// nothing of the host's threads, JUCE, X or JACK state is duplicated), with
// standard input from /dev/null, its findings on descriptor 3 and its own
// output on 1 and 2, no other descriptor inherited, default signal handling
// and a process group of its own. Both pipes are read with a size limit
// until the child ends or the time limit passes; then the whole group is
// killed and the child reaped. On Windows the child starts suspended in a
// job object of its own that kills it when closed (at the time limit, or
// when the host itself ends), its findings go to an inherited pipe whose
// handle it finds in ORVANEL_PROBE_FINDINGS, and only its three handles are
// inherited. Plain C++17 and the system's calls, no JUCE.
//
// Threads: any; several probes may run at once on different threads.

#include <string>
#include <vector>

struct ProbeOutcome
{
    enum class Status
    {
        finished, // exited with status 0
        failed,   // exited with another status, or could not be started
        crashed,  // ended by a signal
        timedOut  // killed at the time limit
    };
    Status status = Status::failed;
    std::string findings; // what the child wrote on descriptor 3 (at most findingsLimit bytes)
    std::string output;   // the last outputLimit bytes of what it wrote on 1 and 2
    std::string detail;   // for anything but finished: what happened, in a sentence
    bool findingsTruncated = false;
    bool started = false; // false when the program could not be started at all
};

struct ProbeLimits
{
    int timeoutMs = 10000;
    size_t findingsLimit = 4u << 20;
    size_t outputLimit = 4096;
};

// argv[0] is the program's path. The environment is the given one ("NAME=value"
// entries), or the process's own when it is empty.
ProbeOutcome runProbe(const std::vector<std::string>& argv, const ProbeLimits& limits,
                      const std::vector<std::string>& environment = {}) noexcept;

// In the probe: the C runtime descriptor its findings go to (descriptor 3 on
// POSIX; the inherited pipe on Windows); -1 when there is none.
int probeFindingsDescriptor() noexcept;
