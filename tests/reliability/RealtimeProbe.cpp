// The C library calls the real-time check watches, replaced for the whole
// process: a program linking this file defines these symbols, so every
// module's calls (the engine, JUCE, a plug-in) reach them first. Each one
// counts itself when the calling thread is inside the probe and forwards to
// the C library's own implementation.

#include "RealtimeProbe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Fills per-kind totals and a fixed table of call sites from wrappers around C library functions
// and the C++ allocation operators. A wrapper passes its own return address to note(), which
// records it only while the thread's probe flag is set, and the work goes on to the real function,
// reached by a __libc_ name or through next(). The code to measure sits between enter() and
// leave() on its own thread; reset() comes before the window, total() and sites() after it. Names
// are resolved only in sites(), since that allocates and starts a process for each site.
extern "C"
{
    // The memory wrappers call these directly instead of using next(): dlsym may itself allocate,
    // and a lookup inside malloc could then come back into malloc before its pointer was stored.
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);
}

namespace rtprobe
{
namespace
{
// A depth, not a switch: after two enter() calls and one leave() it is 1 and calls still count.
thread_local int probing = 0;   // inside the probe
// While this is nonzero note() returns at once, and pthread_mutex_lock goes straight to the real
// lock, so the recorder can't count or re-enter itself.
thread_local int recording = 0; // inside the recorder itself

// Fixed, so that recording never has to grow anything. When every slot is taken a new site is not
// listed, but total() still includes its calls.
constexpr int maxSites = 512;
// One call site for one kind. A zero address marks a free slot; the thread that swaps its address
// in owns the filling of kind and call.
struct SiteSlot
{
    std::atomic<uintptr_t> address{0};
    // No Kind has the value -1, so a slot that is claimed but not yet filled matches no caller.
    std::atomic<int> kind{-1};
    // Holds the pointer only, so callers must pass text that outlives the table; the wrappers pass
    // string literals.
    std::atomic<const char*> call{nullptr};
    std::atomic<long> count{0};
};
SiteSlot siteTable[maxSites];
// Kind::count is the last enumerator and so gives the array its size; a new kind must go before
// it.
std::atomic<long> totals[static_cast<int>(Kind::count)];
std::atomic<long> lostSites{0};

// Open addressing with linear probing: start at a hashed slot and step on until the same site, or
// a free slot, turns up. Only atomics on static storage are touched, so it neither allocates nor
// locks on the audio thread.
void note(Kind kind, const char* call, void* returnAddress) noexcept
{
    if (probing == 0 || recording != 0)
        return;
    ++recording;
    // Counted before the table search, so the totals stay complete even when no slot is found.
    totals[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
    const uintptr_t address = reinterpret_cast<uintptr_t>(returnAddress);
    // The product wraps around, which is harmless for a hash. Only its low nine bits matter modulo
    // 512, where the multiplier leaves 21: address 0x401005 leaves 5, so an allocation (0) starts
    // at slot 105 and a release (1) from the same address at 106.
    size_t index = (address * 0x9E3779B97F4A7C15ull + static_cast<uintptr_t>(kind)) % maxSites;
    for (int probe = 0; probe < maxSites; ++probe, index = (index + 1) % maxSites)
    {
        SiteSlot& slot = siteTable[index];
        uintptr_t current = slot.address.load(std::memory_order_acquire);
        if (current == 0)
        {
            // Two threads may want the same free slot. The loser gets the winner's address back in
            // expected, and may still share the slot if that address is its own.
            uintptr_t expected = 0;
            if (slot.address.compare_exchange_strong(expected, address, std::memory_order_acq_rel))
            {
                // The kind is published after the address, and the test below asks for both, so no
                // other thread counts here before the kind is known.
                slot.kind.store(static_cast<int>(kind), std::memory_order_release);
                slot.call.store(call, std::memory_order_release);
                current = address;
            }
            else
                current = expected;
        }
        // One return address can appear under two kinds, as with a busy pthread_mutex_lock (lock
        // and wait); each then has a slot of its own.
        if (current == address && slot.kind.load(std::memory_order_acquire) == static_cast<int>(kind))
        {
            slot.count.fetch_add(1, std::memory_order_relaxed);
            --recording;
            return;
        }
    }
    lostSites.fetch_add(1, std::memory_order_relaxed);
    --recording;
}

// The next definition of a wrapped function, looked up at its first use. The
// pointer is kept in a constant-initialised atomic rather than a guarded local
// static: a contended guard waits through syscall(SYS_futex), which is
// wrapped here too, so two threads entering a wrapper for the first time at
// once recursed into the guard until the stack ran out.
template <typename F>
F next(std::atomic<void*>& slot, const char* name, const char* version = nullptr) noexcept
{
    // Two threads may both find null here and both look the name up. They store the same pointer,
    // so neither needs to wait for the other.
    void* found = slot.load(std::memory_order_acquire);
    if (found == nullptr)
    {
        // RTLD_NEXT starts the search after the object that holds this code; a plain lookup would
        // find the wrapper itself and recurse.
        found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
        slot.store(found, std::memory_order_release);
    }
    return reinterpret_cast<F>(found);
}
} // namespace

const char* kindName(Kind kind)
{
    switch (kind)
    {
    case Kind::allocation:
        return "allocation";
    case Kind::release:
        return "release";
    case Kind::lock:
        return "lock";
    case Kind::wait:
        return "wait";
    case Kind::blocking:
        return "blocking call";
    case Kind::count:
        break;
    }
    return "?";
}

// Must be paired with leave() on the same thread, because the depth is thread-local.
void enter() noexcept
{
    ++probing;
}

void leave() noexcept
{
    --probing;
}

void reset() noexcept
{
    for (auto& t : totals)
        t.store(0);
    // The address is cleared last. It is what makes a slot free, so a thread that claims the slot
    // afterwards does not have its new kind and call wiped.
    for (auto& slot : siteTable)
    {
        slot.count.store(0);
        slot.call.store(nullptr);
        slot.kind.store(-1);
        slot.address.store(0);
    }
    lostSites.store(0);
}

// Kind::count is not a valid argument: it would index one past the end of the totals.
long total(Kind kind) noexcept
{
    return totals[static_cast<int>(kind)].load();
}

// Runs addr2line once per used slot, so its time grows with the number of sites. The popen, read
// and allocation calls it makes pass through the wrappers too, and stay uncounted as long as the
// caller is outside the probe.
std::vector<Site> sites()
{
    std::vector<Site> out;
    for (const auto& slot : siteTable)
    {
        const uintptr_t address = slot.address.load();
        const long count = slot.count.load();
        // A slot can be claimed before its first count is added; such a slot has nothing to report
        // yet.
        if (address == 0 || count == 0)
            continue;
        Site site;
        site.kind = static_cast<Kind>(slot.kind.load());
        site.call = slot.call.load() != nullptr ? slot.call.load() : "?";
        site.count = count;
        Dl_info info{};
        // addr2line wants a position within the file, so the load base is taken off:
        // 0x7f0000001234 in a module loaded at 0x7f0000000000 gives 0x1234. Without a module the
        // full address stays.
        uintptr_t offset = address;
        if (dladdr(reinterpret_cast<void*>(address), &info) != 0)
        {
            site.module = info.dli_fname != nullptr ? info.dli_fname : "";
            offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
        }
        std::string file = site.module;
        char self[4096] = {};
        // readlink does not terminate the text; the zeroed buffer, read one byte short, does.
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        // For the main program dladdr may give the name it was started with, perhaps without a
        // directory, which addr2line could not open from elsewhere. The link's target is used
        // then.
        if (file.empty() || (length > 0 && file.find('/') == std::string::npos))
            file = length > 0 ? std::string(self, static_cast<size_t>(length)) : "/proc/self/exe";
        site.module = file;
        // The return address points after the call; one byte back is inside it.
        char command[8192];
        std::snprintf(command, sizeof command, "addr2line -f -C -i -e '%s' 0x%lx 2>/dev/null", file.c_str(),
                      static_cast<unsigned long>(offset - 1));
        if (FILE* pipe = popen(command, "r"))
        {
            char line[4096];
            int index = 0;
            while (std::fgets(line, sizeof line, pipe) != nullptr)
            {
                if (index++ % 2 == 0)
                {
                    std::string name(line);
                    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
                        name.pop_back();
                    site.function = name; // the last one read is the outermost
                }
            }
            pclose(pipe);
        }
        // Reached when addr2line could not be run or knows no symbol. The offset can still be
        // looked up by hand in the module.
        if (site.function.empty() || site.function == "??")
        {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(offset));
            site.function = buffer;
        }
        out.push_back(site);
    }
    return out;
}
} // namespace rtprobe

using rtprobe::Kind;
using rtprobe::note;

// A macro because it must expand inside the wrapper itself: in a helper function it would give an
// address in the wrapper, not in the code that called it.
#define RA __builtin_return_address(0)

extern "C"
{
    // Memory.
    void* malloc(size_t size)
    {
        note(Kind::allocation, "malloc", RA);
        return __libc_malloc(size);
    }
    void* calloc(size_t count, size_t size)
    {
        note(Kind::allocation, "calloc", RA);
        return __libc_calloc(count, size);
    }
    // Counts as one allocation whatever happens to the old block; no release is recorded for it.
    void* realloc(void* p, size_t size)
    {
        note(Kind::allocation, "realloc", RA);
        return __libc_realloc(p, size);
    }
    void* memalign(size_t alignment, size_t size)
    {
        note(Kind::allocation, "memalign", RA);
        return __libc_memalign(alignment, size);
    }
    void* aligned_alloc(size_t alignment, size_t size)
    {
        note(Kind::allocation, "aligned_alloc", RA);
        return __libc_memalign(alignment, size);
    }
    // Reports failure through its return value, and leaves *out untouched then.
    int posix_memalign(void** out, size_t alignment, size_t size)
    {
        note(Kind::allocation, "posix_memalign", RA);
        void* p = __libc_memalign(alignment, size);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
    void free(void* p)
    {
        // Freeing null releases nothing, so it is not counted.
        if (p != nullptr)
            note(Kind::release, "free", RA);
        __libc_free(p);
    }

    // Locks: counted at every call; a busy mutex also counts as a wait.
    int pthread_mutex_trylock(pthread_mutex_t* mutex)
    {
        static std::atomic<void*> realSlot{nullptr};
        const auto real = rtprobe::next<int (*)(pthread_mutex_t*)>(realSlot, "pthread_mutex_trylock");
        note(Kind::lock, "pthread_mutex_trylock", RA);
        return real(mutex);
    }
    // Tries first, to tell a free mutex from a busy one: a free one adds one lock, a busy one adds
    // one lock and one wait and then blocks in the real call. The try uses the looked-up function,
    // not the wrapper above, which would count a second lock.
    int pthread_mutex_lock(pthread_mutex_t* mutex)
    {
        static std::atomic<void*> realSlot{nullptr};
        const auto real = rtprobe::next<int (*)(pthread_mutex_t*)>(realSlot, "pthread_mutex_lock");
        static std::atomic<void*> realTrySlot{nullptr};
        const auto realTry = rtprobe::next<int (*)(pthread_mutex_t*)>(realTrySlot, "pthread_mutex_trylock");
        if (rtprobe::probing != 0 && rtprobe::recording == 0)
        {
            note(Kind::lock, "pthread_mutex_lock", RA);
            if (realTry(mutex) == 0)
                return 0;
            note(Kind::wait, "pthread_mutex_lock", RA);
        }
        return real(mutex);
    }

// Defines one wrapper with its own pointer slot. The parameter and argument lists come in
// parentheses so that their commas don't split the macro's arguments, and they are pasted as they
// are: close becomes int close(int f), ending in return real(f). The name also serves as the
// lookup string and as the call shown for a site.
#define ORVANEL_FORWARD(ret, name, params, args)                                                             \
    ret name params                                                                                          \
    {                                                                                                        \
        static std::atomic<void*> realSlot{nullptr};                                                         \
        const auto real = rtprobe::next<ret(*) params>(realSlot, #name);                                     \
        note(Kind::blocking, #name, RA);                                                                     \
        return real args;                                                                                    \
    }

    // Read-write and spin locks count as blocking calls even when they are free; only the mutex
    // wrappers use the lock and wait kinds.
    ORVANEL_FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
    ORVANEL_FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
    ORVANEL_FORWARD(int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
    // The condition-variable calls exist in two versions; the current one is
    // the one the program links against, and dlsym alone would give the old.
    int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
    {
        static std::atomic<void*> realSlot{nullptr};
        // Passing a version makes next() use dlvsym instead of dlsym.
        const auto real = rtprobe::next<int (*)(pthread_cond_t*, pthread_mutex_t*)>(
            realSlot, "pthread_cond_wait", "GLIBC_2.3.2");
        note(Kind::blocking, "pthread_cond_wait", RA);
        return real(c, m);
    }
    int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t)
    {
        static std::atomic<void*> realSlot{nullptr};
        const auto real = rtprobe::next<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
            realSlot, "pthread_cond_timedwait", "GLIBC_2.3.2");
        note(Kind::blocking, "pthread_cond_timedwait", RA);
        return real(c, m, t);
    }
    ORVANEL_FORWARD(int, pthread_cond_clockwait,
                    (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const struct timespec* t),
                    (c, m, k, t))
    ORVANEL_FORWARD(int, pthread_join, (pthread_t t, void** r), (t, r))
    ORVANEL_FORWARD(int, sem_wait, (sem_t * s), (s))
    ORVANEL_FORWARD(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))
    ORVANEL_FORWARD(int, nanosleep, (const struct timespec* a, struct timespec* b), (a, b))
    ORVANEL_FORWARD(int, clock_nanosleep, (clockid_t c, int f, const struct timespec* a, struct timespec* b),
                    (c, f, a, b))
    ORVANEL_FORWARD(int, usleep, (useconds_t u), (u))
    ORVANEL_FORWARD(unsigned, sleep, (unsigned s), (s))
    ORVANEL_FORWARD(int, sched_yield, (), ())
    ORVANEL_FORWARD(ssize_t, read, (int f, void* b, size_t n), (f, b, n))
    ORVANEL_FORWARD(ssize_t, write, (int f, const void* b, size_t n), (f, b, n))
    ORVANEL_FORWARD(ssize_t, pread, (int f, void* b, size_t n, off_t o), (f, b, n, o))
    ORVANEL_FORWARD(ssize_t, pwrite, (int f, const void* b, size_t n, off_t o), (f, b, n, o))
    ORVANEL_FORWARD(ssize_t, readv, (int f, const struct iovec* v, int n), (f, v, n))
    ORVANEL_FORWARD(ssize_t, writev, (int f, const struct iovec* v, int n), (f, v, n))
    ORVANEL_FORWARD(int, close, (int f), (f))
    ORVANEL_FORWARD(FILE*, fopen, (const char* p, const char* m), (p, m))
    ORVANEL_FORWARD(FILE*, fopen64, (const char* p, const char* m), (p, m))
    ORVANEL_FORWARD(int, fclose, (FILE * f), (f))
    ORVANEL_FORWARD(size_t, fread, (void* b, size_t s, size_t n, FILE* f), (b, s, n, f))
    ORVANEL_FORWARD(size_t, fwrite, (const void* b, size_t s, size_t n, FILE* f), (b, s, n, f))
    ORVANEL_FORWARD(int, fflush, (FILE * f), (f))
    ORVANEL_FORWARD(int, fputs, (const char* s, FILE* f), (s, f))
    ORVANEL_FORWARD(int, puts, (const char* s), (s))
    ORVANEL_FORWARD(int, poll, (struct pollfd * p, nfds_t n, int t), (p, n, t))
    ORVANEL_FORWARD(int, ppoll, (struct pollfd * p, nfds_t n, const struct timespec* t, const sigset_t* s),
                    (p, n, t, s))
    ORVANEL_FORWARD(int, select, (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t), (n, r, w, e, t))
    ORVANEL_FORWARD(int, epoll_wait, (int e, struct epoll_event* v, int n, int t), (e, v, n, t))
    ORVANEL_FORWARD(ssize_t, send, (int s, const void* b, size_t n, int f), (s, b, n, f))
    ORVANEL_FORWARD(ssize_t, recv, (int s, void* b, size_t n, int f), (s, b, n, f))
    ORVANEL_FORWARD(ssize_t, sendmsg, (int s, const struct msghdr* m, int f), (s, m, f))
    ORVANEL_FORWARD(ssize_t, recvmsg, (int s, struct msghdr* m, int f), (s, m, f))
    ORVANEL_FORWARD(int, connect, (int s, const struct sockaddr* a, socklen_t n), (s, a, n))
    ORVANEL_FORWARD(void*, mmap, (void* a, size_t n, int p, int f, int d, off_t o), (a, n, p, f, d, o))
    ORVANEL_FORWARD(int, munmap, (void* a, size_t n), (a, n))
    ORVANEL_FORWARD(int, mprotect, (void* a, size_t n, int p), (a, n, p))
    ORVANEL_FORWARD(int, fsync, (int f), (f))

    int open(const char* path, int flags, ...)
    {
        static std::atomic<void*> realSlot{nullptr};
        const auto real = rtprobe::next<int (*)(const char*, int, ...)>(realSlot, "open");
        note(Kind::blocking, "open", RA);
        mode_t mode = 0;
        // The mode argument exists only with these flags, so it is read only then. O_TMPFILE
        // includes the O_DIRECTORY bit, hence the comparison with the whole mask: a plain
        // O_DIRECTORY open must not count as one.
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        {
            va_list list;
            va_start(list, flags);
            mode = va_arg(list, mode_t);
            va_end(list);
        }
        return real(path, flags, mode);
    }
    int openat(int dir, const char* path, int flags, ...)
    {
        static std::atomic<void*> realSlot{nullptr};
        const auto real = rtprobe::next<int (*)(int, const char*, int, ...)>(realSlot, "openat");
        note(Kind::blocking, "openat", RA);
        mode_t mode = 0;
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        {
            va_list list;
            va_start(list, flags);
            mode = va_arg(list, mode_t);
            va_end(list);
        }
        return real(dir, path, flags, mode);
    }
    long syscall(long number, ...)
    {
        static std::atomic<void*> realSlot{nullptr};
        const auto real = rtprobe::next<long (*)(long, ...)>(realSlot, "syscall");
        // The steady-state test recognises the worker pool's futex calls by this exact name, so
        // the two must change together.
        note(Kind::blocking, "syscall", RA);
        va_list list;
        va_start(list, number);
        // The number of arguments depends on the call and is not known here, so six are passed on,
        // the most a Linux system call takes.
        long a[6];
        for (long& v : a)
            v = va_arg(list, long);
        va_end(list);
        return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
}

// The C++ allocation functions too, so that an allocation is told by the
// code that asked for it rather than by the C++ library's operator new.
#include <new>

namespace
{
// Allocates through __libc_malloc, because the malloc wrapper would count the same request again
// and name this function as its caller.
void* probedNew(std::size_t size, void* returnAddress)
{
    note(Kind::allocation, "operator new", returnAddress);
    // operator new must return a non-null pointer even for zero bytes, which malloc does not
    // promise, so one byte is asked for.
    if (void* p = __libc_malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* probedAlignedNew(std::size_t size, std::align_val_t alignment, void* returnAddress)
{
    note(Kind::allocation, "operator new", returnAddress);
    if (void* p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Serves every form of delete: glibc's free takes blocks from both malloc and memalign, so the
// size and alignment passed to the operators are not needed.
void probedDelete(void* p, void* returnAddress) noexcept
{
    if (p == nullptr)
        return;
    note(Kind::release, "operator delete", returnAddress);
    __libc_free(p);
}
} // namespace

void* operator new(std::size_t size)
{
    return probedNew(size, RA);
}
void* operator new[](std::size_t size)
{
    return probedNew(size, RA);
}
// Does not go through probedNew, which throws: this form hands the null back to its caller.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    note(Kind::allocation, "operator new", RA);
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    note(Kind::allocation, "operator new", RA);
    return __libc_malloc(size == 0 ? 1 : size);
}
// For types aligned more strictly than plain new guarantees; without this form their allocations
// would be traced to the C++ library.
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return probedAlignedNew(size, alignment, RA);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return probedAlignedNew(size, alignment, RA);
}
void operator delete(void* p) noexcept
{
    probedDelete(p, RA);
}
void operator delete[](void* p) noexcept
{
    probedDelete(p, RA);
}
void operator delete(void* p, std::size_t) noexcept
{
    probedDelete(p, RA);
}
void operator delete[](void* p, std::size_t) noexcept
{
    probedDelete(p, RA);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    probedDelete(p, RA);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    probedDelete(p, RA);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    probedDelete(p, RA);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    probedDelete(p, RA);
}
