#pragma once
// Changes from the host side to the state the audio thread owns.
//
// The host thread builds a command (one of the named operations of
// RenderCommands.h, holding everything it needs, allocated on the host
// thread) and posts it; the thread that renders runs
// it at the top of its next block and hands the spent command back through
// a return ring, so that whatever the command swapped out of the render
// state (a replaced buffer, a removed record) is destroyed on the host side.
//
// Who renders is the host's knowledge: the host marks the renderer active
// before it attaches a device callback or starts an offline render thread,
// and inactive once that has stopped calling. With no renderer, posting runs
// the command at once on the posting thread. An ownership token keeps the
// two sides apart even when that knowledge is wrong for a moment: the
// renderer takes it for each block and renders silence when the host holds
// it (the renderer never waits); the host takes it only when no renderer is
// active, or when the renderer has stopped taking commands for longer than a
// bounded wait.
//
// Threads: post, postAndWait, collectReturned, setRendererActive and
// runExclusive are host-side and may be called from several host threads
// (they serialize among themselves); beginBlock, applyPending and endBlock
// run on the rendering thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

class RenderCommand
{
public:
    virtual ~RenderCommand() = default;
    // Audio thread (or the host with the token held): applies the change.
    virtual void apply() noexcept = 0;
    uint64_t sequence = 0;
};

template <typename T, typename = void> struct IsNamedRenderCommand : std::false_type
{
};
template <typename T>
struct IsNamedRenderCommand<T, std::void_t<decltype(std::declval<T&>().apply())>> : std::true_type
{
};

// A posted command: a named one, a type with apply() (RenderCommands.h, or
// the plug-in side's own list). Plain callables are refused, so that every
// way into the audio thread is a declared one.
template <typename Command> class RenderCommandOf final : public RenderCommand
{
public:
    static_assert(IsNamedRenderCommand<Command>::value,
                  "post a named render command (a type with apply()), not a callable");
    static_assert(noexcept(std::declval<Command&>().apply()), "a render command's apply must be noexcept");

    explicit RenderCommandOf(Command&& command) : command(std::move(command)) {}
    void apply() noexcept override { command.apply(); }

private:
    Command command;
};

class RenderCommandQueue
{
public:
    static constexpr size_t ringSize = 65536; // commands in flight each way
    // How long a host call waits for a block to take its commands before it
    // decides that the renderer has stalled.
    static constexpr int stallMilliseconds = 250;

    RenderCommandQueue();
    ~RenderCommandQueue();
    RenderCommandQueue(const RenderCommandQueue&) = delete;
    RenderCommandQueue& operator=(const RenderCommandQueue&) = delete;

    // Host thread. command is a named command (one of RenderCommands.h, or
    // of the plug-in side's rack/RackCommands.h); its apply must neither
    // allocate nor free nor block: it runs on the audio thread.
    template <typename Command> void post(Command&& command)
    {
        submit(std::make_unique<RenderCommandOf<std::decay_t<Command>>>(std::forward<Command>(command)),
               false);
    }
    // Host thread: as post, and returns once the command has been applied
    // (at most a bounded wait; a stalled renderer is shut out instead).
    template <typename Command> void postAndWait(Command&& command)
    {
        submit(std::make_unique<RenderCommandOf<std::decay_t<Command>>>(std::forward<Command>(command)),
               true);
    }

    // Host thread: runs fn with the render state to itself. With a renderer
    // active this first shuts it out for the duration (its blocks are
    // silent meanwhile), so use it only where no renderer runs or for
    // inspection in tests.
    template <typename Fn> void runExclusive(Fn&& fn)
    {
        const std::lock_guard<std::mutex> lock(hostMutex);
        acquireToken();
        try
        {
            fn();
        }
        catch (...)
        {
            releaseToken();
            throw;
        }
        releaseToken();
    }

    // Host thread. Marks whether a renderer calls beginBlock from now on. On
    // false, pending commands are applied at once on this thread.
    void setRendererActive(bool active);
    bool isRendererActive() const noexcept { return rendererActive.load(std::memory_order_acquire); }

    // Host thread: destroys the commands the renderer has handed back.
    void collectReturned();

    // Audio thread, once per block: false when the host holds the state
    // (render silence then and do not call endBlock).
    bool beginBlock() noexcept;
    // Audio thread, between beginBlock and endBlock: applies every
    // pending command in order (as far as the return ring has room).
    void applyPending() noexcept;
    void endBlock() noexcept;

    // In a child made by fork (the fork handler calls it): no renderer runs
    // there, and the host mutex is free.
    void forgetRenderersAfterFork() noexcept;

    // Blocks begun by a renderer (for tests and the stall check).
    uint64_t getBlocksRendered() const noexcept { return blocksRendered.load(std::memory_order_acquire); }

private:
    void submit(std::unique_ptr<RenderCommand> command, bool wait);
    void collectReturnedLocked();
    void applyOnHost();  // hostMutex and the token held
    void acquireToken(); // hostMutex held; bounded spin while a block runs
    void releaseToken() noexcept;
    bool pushForward(RenderCommand* command) noexcept; // hostMutex held
    bool waitApplied(uint64_t sequence);               // hostMutex held

    enum Owner : int
    {
        idle = 0,
        renderer = 1,
        host = 2
    };

    std::mutex hostMutex; // among host threads only; never taken by the renderer
    std::atomic<int> owner{idle};
    std::atomic<bool> rendererActive{false};
    std::atomic<uint64_t> blocksRendered{0};
    std::atomic<uint64_t> appliedSequence{0};
    uint64_t nextSequence = 0; // hostMutex held

    // Forward ring: host writes forwardTail, renderer advances forwardHead.
    std::unique_ptr<std::atomic<RenderCommand*>[]> forward;
    std::atomic<uint64_t> forwardHead{0};
    std::atomic<uint64_t> forwardTail{0};
    // Return ring: renderer writes returnTail, host advances returnHead.
    std::unique_ptr<std::atomic<RenderCommand*>[]> returned;
    std::atomic<uint64_t> returnHead{0};
    std::atomic<uint64_t> returnTail{0};
};
