// The bare shared-memory ring: the sender copies each fragment from the source bytes into a
// slot (a 36-byte header and up to 119968 data bytes, as plait's fragments), the receiver
// copies it out. Indices only grow; a side that finds the ring full or empty spins briefly
// and then sleeps on a futex, which the other side wakes only when it was told so.
#include "ring.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "e2e.h"

namespace bench {

namespace {

// Eight slots, under 1 MiB: they stay in the caches between the two copies, as the best a
// shared-memory transport could do.
constexpr uint32_t slot_count = 8;
constexpr std::size_t slot_stride = (seqpacket_hdr_len + seqpacket_data_len + 63) / 64 * 64;
constexpr std::size_t ctl_bytes = 4096;
// About 20 to 80 us of pause instructions before a side gives up its CPU.
constexpr int spin_rounds = 4000;

} // namespace

// The control words, each on a cache line of its own so that the two sides do not share one.
struct ring {
    alignas(64) std::atomic<uint32_t> head{0}; // slots published, written by the sender
    alignas(64) std::atomic<uint32_t> tail{0}; // slots consumed, written by the receiver
    alignas(64) std::atomic<uint32_t> rx_sleeping{0};
    alignas(64) std::atomic<uint32_t> tx_sleeping{0};
    // The other side's index as each side last read it: read again only when the ring
    // looks full or empty, so that the lines of the indices do not move for every slot.
    alignas(64) uint32_t tx_tail_seen = 0;
    alignas(64) uint32_t rx_head_seen = 0;
};
static_assert(sizeof(ring) <= ctl_bytes);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

namespace {

uint8_t *slot_of(ring &r, uint32_t index)
{
    return reinterpret_cast<uint8_t *>(&r) + ctl_bytes + (index % slot_count) * slot_stride;
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

uint32_t *futex_word(std::atomic<uint32_t> &a)
{
    return reinterpret_cast<uint32_t *>(&a);
}

// Waits until word is no longer seen, at most timeout_ms; false on the time-out.
bool wait_change(std::atomic<uint32_t> &word, uint32_t seen, std::atomic<uint32_t> &sleeping,
                 int timeout_ms)
{
    for (int i = 0; i < spin_rounds; ++i) {
        if (word.load(std::memory_order_acquire) != seen)
            return true;
        cpu_relax();
    }
    const int64_t deadline = now_ns() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        // Raised before the last look, so that a publish after it sees the flag and wakes us.
        sleeping.store(1, std::memory_order_seq_cst);
        if (word.load(std::memory_order_seq_cst) != seen)
            return true;
        const int64_t left = deadline - now_ns();
        if (left <= 0)
            return false;
        timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        syscall(SYS_futex, futex_word(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
    }
}

// Stores a new index and wakes the other side if it sleeps on it.
void publish(std::atomic<uint32_t> &word, uint32_t value, std::atomic<uint32_t> &sleeping)
{
    word.store(value, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst) != 0 && sleeping.exchange(0) != 0)
        syscall(SYS_futex, futex_word(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

constexpr std::size_t map_bytes = ctl_bytes + slot_count * slot_stride;

} // namespace

ring *ring_map()
{
    const int fd = memfd_create(ring_memfd_name, MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *p = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(map_bytes)) == 0)
        p = mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int saved = errno;
    close(fd); // the mapping keeps the memory
    if (p == MAP_FAILED) {
        errno = saved;
        return nullptr;
    }
    return new (p) ring;
}

void ring_unmap(ring *r)
{
    if (r != nullptr)
        munmap(r, map_bytes);
}

bool ring_put(ring &r, const uint8_t *p, uint32_t len, int timeout_ms)
{
    uint32_t head = r.head.load(std::memory_order_relaxed); // only this side writes it
    uint32_t tail = r.tx_tail_seen;
    for (uint32_t off = 0; off < len;) {
        while (head - tail >= slot_count) {
            tail = r.tail.load(std::memory_order_acquire);
            if (head - tail >= slot_count && !wait_change(r.tail, tail, r.tx_sleeping, timeout_ms))
                return false;
        }
        const uint32_t n = len - off < seqpacket_data_len ? len - off : seqpacket_data_len;
        uint8_t *s = slot_of(r, head);
        const uint32_t hdr[3] = {n, off, len};
        std::memcpy(s, hdr, sizeof hdr);
        std::memcpy(s + seqpacket_hdr_len, p + off, n);
        publish(r.head, ++head, r.rx_sleeping);
        off += n;
    }
    r.tx_tail_seen = tail;
    return true;
}

bool ring_take(ring &r, uint8_t *buf, uint32_t len, int timeout_ms, const char **why)
{
    uint32_t tail = r.tail.load(std::memory_order_relaxed); // only this side writes it
    uint32_t head = r.rx_head_seen;
    for (uint32_t got = 0; got < len;) {
        while (head == tail) {
            head = r.head.load(std::memory_order_acquire);
            if (head == tail && !wait_change(r.head, tail, r.rx_sleeping, timeout_ms)) {
                *why = "ring: no fragment within the time-out";
                return false;
            }
        }
        const uint8_t *s = slot_of(r, tail);
        uint32_t hdr[3];
        std::memcpy(hdr, s, sizeof hdr);
        const uint32_t n = hdr[0], off = hdr[1];
        if (hdr[2] != len || n == 0 || n > seqpacket_data_len || off > len || n > len - off) {
            *why = "ring: a slot of another message";
            return false;
        }
        std::memcpy(buf + off, s + seqpacket_hdr_len, n);
        got += n;
        publish(r.tail, ++tail, r.tx_sleeping);
    }
    r.rx_head_seen = head;
    return true;
}

} // namespace bench
