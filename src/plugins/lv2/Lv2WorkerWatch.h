#pragma once
// Watches the one thread on which JUCE's LV2 hosting runs the worker jobs of
// every LV2 instance (started with the first instance, ended with the last).
// JUCE shows neither its queue nor when a job ends; but the thread takes the
// jobs in the order they came and sleeps a millisecond whenever it finds
// none, so once it is seen entering new sleeps after a moment, every job
// queued before that moment has run. Read from /proc/self/task (Linux); where
// the thread cannot be told (as on Windows), the watch knows no worker and
// its callers fall back to waiting long enough.
//
// Threads: host thread.

#include <sys/types.h>

#include <set>

class Lv2WorkerWatch
{
public:
    // Around each creation of an LV2 instance: with no live worker known,
    // the first thread the creation starts that is found idle is taken for
    // it (JUCE starts the worker before the plug-in is instantiated, which
    // may start threads of its own).
    void beforeCreation();
    void afterCreation();
    // No LV2 instance is left, so the worker has ended.
    void forget();
    bool knowsWorker() const { return worker != 0; }
    // Waits at most maxMilliseconds for the worker to enter two new idle
    // sleeps after this call; false when it did not, or no worker is known.
    bool waitUntilIdle(double maxMilliseconds);

private:
    std::set<pid_t> threadsBefore;
    bool creating = false;
    pid_t worker = 0;
};
