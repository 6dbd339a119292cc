#pragma once
// Tells whether this process is a child made by fork() after the engine was
// loaded. Such a child holds copies of the parent's engine objects, but none
// of the parent's threads: joining them, destroying the condition variables
// they waited on, or closing the parent's JACK client from the child would
// wait for ever or disturb the parent's connection. Exit paths ask this and
// leave those objects alone in a child.
//
// Threads: any thread; the flag is set once, in the child, by fork itself.

namespace ForkedChild
{
// True in a child forked (directly or further down) from a process that had
// the engine loaded.
bool isForkedChild() noexcept;
} // namespace ForkedChild
