// The child process of a scan's probe, with /bin/sh standing in for the probe
// program: what reaches it (no inherited descriptors, the findings
// descriptor), what comes back (bounded), and how it ends (exit status,
// signal, the time limit, descendants that outlive it).

#include "plugins/scan/ProbeRunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Runs the script text with /bin/sh -c, so a test states in shell what the probe does. Only the
// time limit and the output limit are set here; findingsLimit keeps the default of ProbeLimits.
ProbeOutcome shell(const std::string& script, int timeoutMs = 5000, size_t outputLimit = 4096)
{
    ProbeLimits limits;
    limits.timeoutMs = timeoutMs;
    limits.outputLimit = outputLimit;
    return runProbe({"/bin/sh", "-c", script}, limits);
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

TEST(ProbeRunner, FindingsComeOnDescriptorThreeAndOutputApart)
{
    // Standard output and standard error come back together in output, in the order written, while
    // findings holds only what went to descriptor 3.
    const ProbeOutcome outcome = shell("echo found >&3; echo said; echo complained >&2");
    EXPECT_EQ(outcome.status, ProbeOutcome::Status::finished);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.findings, "found\n");
    EXPECT_EQ(outcome.output, "said\ncomplained\n");
}

TEST(ProbeRunner, OnlyTheProbesOwnDescriptorsReachIt)
{
    // A descriptor the host left inheritable, far above the probe's own.
    const int leaked = fcntl(STDERR_FILENO, F_DUPFD, 40);
    // F_DUPFD gives the lowest free descriptor from 40 up and leaves close-on-exec off, so it
    // would pass through an exec unless the runner closes it. A failed fcntl returns -1 and stops
    // the test here.
    ASSERT_GE(leaked, 40);
    // $$ expands to the shell's own process id, so the listing shows what that process holds.
    const ProbeOutcome outcome = shell("ls /proc/$$/fd >&3");
    close(leaked);
    EXPECT_EQ(outcome.status, ProbeOutcome::Status::finished);
    // The shell's: 0 to 3, and what it opens for itself (below 11 in dash).
    std::vector<int> listed;
    // Reads one number per line. For "0\n1\n" it takes "0" at 0, moves to 2, takes "1" and stops
    // at 4, the size. A last line without a newline gives npos, and substr then runs to the end of
    // the text.
    for (size_t at = 0; at < outcome.findings.size();)
    {
        const size_t end = outcome.findings.find('\n', at);
        listed.push_back(std::stoi(outcome.findings.substr(at, end - at)));
        at = end == std::string::npos ? outcome.findings.size() : end + 1;
    }
    for (const int fd : {0, 1, 2, 3})
        EXPECT_NE(std::find(listed.begin(), listed.end(), fd), listed.end()) << outcome.findings;
    for (const int fd : listed)
        EXPECT_LE(fd, 10) << "descriptor " << fd << " reached the probe: " << outcome.findings;
}

TEST(ProbeRunner, ExitStatusesAndSignalsAreTold)
{
    const ProbeOutcome failed = shell("exit 3");
    EXPECT_EQ(failed.status, ProbeOutcome::Status::failed);
    EXPECT_EQ(failed.detail, "The probe exited with status 3.");

    // The shell sends the signal to itself, so the runner sees a death by signal and not an exit
    // status.
    const ProbeOutcome crashed = shell("kill -SEGV $$");
    EXPECT_EQ(crashed.status, ProbeOutcome::Status::crashed);
    EXPECT_NE(crashed.detail.find("signal 11"), std::string::npos) << crashed.detail;

    // A program that cannot be executed is also reported as failed; started being false tells it
    // from the "exit 3" case.
    const ProbeOutcome missing = runProbe({"/nonexistent/probe"}, ProbeLimits{});
    EXPECT_EQ(missing.status, ProbeOutcome::Status::failed);
    EXPECT_FALSE(missing.started);
}

TEST(ProbeRunner, OutputIsBoundedKeepingTheEndAndFindingsKeepingTheStart)
{
    // The loop writes 16890 bytes and "last" adds 5, far above the limit of 64, so the result must
    // be cut to exactly 64 bytes and still end in the last line.
    const ProbeOutcome outcome =
        shell("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; echo last", 5000, 64);
    EXPECT_EQ(outcome.status, ProbeOutcome::Status::finished);
    EXPECT_EQ(outcome.output.size(), 64u);
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - 5), "last\n");

    ProbeLimits limits;
    limits.findingsLimit = 100;
    const ProbeOutcome big = runProbe({"/bin/sh", "-c", "head -c 100000 /dev/zero >&3"}, limits);
    EXPECT_EQ(big.findings.size(), 100u);
    EXPECT_TRUE(big.findingsTruncated);
}

TEST(ProbeRunner, AHangIsKilledWithItsWholeGroupAtTheTimeLimit)
{
    const auto start = std::chrono::steady_clock::now();
    // The sleep's process id goes out through descriptor 3, and wait keeps the shell alive past
    // the 300 ms. Killing the shell alone would leave the sleep running.
    const ProbeOutcome outcome = shell("sleep 30 & echo $! >&3; wait", 300);
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(outcome.status, ProbeOutcome::Status::timedOut);
    EXPECT_EQ(outcome.detail, "The probe gave no answer within 300 ms.");
    const pid_t descendant = static_cast<pid_t>(std::stol(outcome.findings));
    // Gone (and reaped by whoever adopted it) soon after.
    bool gone = false;
    // Signal 0 delivers nothing and only asks whether the process exists. An unreaped process
    // still counts as existing, hence up to 200 tries 10 ms apart, about 2 seconds.
    for (int i = 0; i < 200 && !gone; ++i)
    {
        gone = kill(descendant, 0) != 0;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the probe's own child " << descendant << " outlived it";
}

TEST(ProbeRunner, ADescendantHoldingThePipesDoesNotKeepAFinishedProbeWaiting)
{
    const auto start = std::chrono::steady_clock::now();
    // The subshell leaves the sleep in the background with the pipes' write ends open. A runner
    // that waited for end of file would return after 20 seconds, not within 3.
    const ProbeOutcome outcome = shell("(sleep 20 &); echo done >&3; exit 0");
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(outcome.status, ProbeOutcome::Status::finished);
    EXPECT_EQ(outcome.findings, "done\n");
}

TEST(ProbeRunner, SignalsToTheHostDoNotCutTheWait)
{
    // A handler without SA_RESTART makes poll and read fail with EINTR.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, &previous);
    // Taken before the thread starts, because pthread_self inside the lambda would name the
    // interrupting thread.
    const pthread_t self = pthread_self();
    std::thread interrupter(
        [self]
        {
            // Twenty signals 10 ms apart last about 200 ms, within the 400 ms the script sleeps.
            for (int i = 0; i < 20; ++i)
            {
                pthread_kill(self, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    const ProbeOutcome outcome = shell("sleep 0.4; echo found >&3");
    // The join comes before the old handler returns: a late SIGUSR1 under the default action would
    // end the test process.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(outcome.status, ProbeOutcome::Status::finished);
    EXPECT_EQ(outcome.findings, "found\n");
}
