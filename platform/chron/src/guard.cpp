// The SIGBUS handler that keeps a ring file cut short from killing its writer or reader.
#include "guard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace chron {
namespace {

struct guarded {
    std::atomic<uintptr_t> base{0}; // 0: not guarded
    std::atomic<size_t> len{0};     // bytes, rounded up to whole pages
    std::atomic<bool> cut{false};
    std::atomic<bool> taken{false}; // reader slots: handed out
};

guarded slots[guard_slots];
size_t page_size = 4096;

pthread_mutex_t install_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> installed{false};
struct sigaction previous; // the handler before ours; read by the handler only

// take_over replaces the guarded mapping that holds addr with zero pages; false when addr
// is in none. Only async-signal-safe calls.
bool take_over(uintptr_t addr)
{
    for (guarded &g : slots) {
        const uintptr_t base = g.base.load(std::memory_order_acquire);
        if (base == 0 || addr < base || addr - base >= g.len.load(std::memory_order_relaxed))
            continue;
        void *at = reinterpret_cast<void *>(base);
        void *got = mmap(at, g.len.load(std::memory_order_relaxed), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (got != at)
            return false;
        g.cut.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

// pass_on hands a SIGBUS that is not ours to the handler that was there before.
void pass_on(int sig, siginfo_t *info, void *context)
{
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr)
            previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // Default or ignored: give the disposition back. A fault then recurs as the access
    // is retried, and the kernel delivers it as if we had never been there; a signal
    // that was sent is sent again to meet the disposition (pending until we return).
    sigaction(sig, &previous, nullptr);
    if (info == nullptr || info->si_code <= 0)
        raise(sig);
}

void on_sigbus(int sig, siginfo_t *info, void *context)
{
    const int saved = errno;
    // si_code > 0: raised by the kernel for an access, so si_addr is the address.
    const bool ours = info != nullptr && info->si_code > 0 &&
                      take_over(reinterpret_cast<uintptr_t>(info->si_addr));
    errno = saved;
    if (!ours)
        pass_on(sig, info, context);
}

} // namespace

int guard_install()
{
    // Once set, never the lock: a child of fork() may have inherited it held, and its
    // first record opens a ring.
    if (installed.load(std::memory_order_acquire))
        return 0;
    pthread_mutex_lock(&install_lock);
    int rc = 0;
    if (!installed.load(std::memory_order_relaxed)) {
        long page = sysconf(_SC_PAGESIZE);
        if (page > 0)
            page_size = static_cast<size_t>(page);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGBUS, nullptr, &previous) != 0 || sigaction(SIGBUS, &sa, nullptr) != 0)
            rc = -errno;
        else
            installed.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&install_lock);
    return rc;
}

int guard_claim()
{
    for (int i = guard_writer_slots; i < guard_slots; ++i) {
        bool free = false;
        if (slots[i].taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
            return i;
    }
    return -EMFILE;
}

void guard_arm(int slot, const void *base, size_t len)
{
    guarded &g = slots[slot];
    g.cut.store(false, std::memory_order_relaxed);
    g.len.store((len + page_size - 1) / page_size * page_size, std::memory_order_relaxed);
    // Pairs with the handler's acquire load: a base it sees comes with its length.
    g.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
}

void guard_disarm(int slot)
{
    guarded &g = slots[slot];
    g.base.store(0, std::memory_order_release);
    if (slot >= guard_writer_slots)
        g.taken.store(false, std::memory_order_release);
}

bool guard_cut(int slot)
{
    return slots[slot].cut.load(std::memory_order_acquire);
}

} // namespace chron
