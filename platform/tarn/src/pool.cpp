// tarn receive buffers: the slab pool of large buffers that datagrams are received into,
// and the pool of heap blocks that smaller payloads are copied to.
//
// A message of the largest size is a few hundred fragments, each held in a large buffer
// until the application releases the whole message, so a queue may hold tens of megabytes
// of them at once and take as many again for the next message. Buffers are therefore cut
// from slabs: mappings of slab_bytes aligned to their size (a buffer finds its slab's
// header by masking its address), backed by huge pages where the system gives them
// (from a queue's second slab on).
// Pages that stay mapped are rewritten by the next message instead of being faulted in
// and zeroed again, and huge pages keep the kernel's copy into them off the page tables.
//
// Slabs with free buffers are kept on a list, the one that had a buffer back last at its
// head, so that a receive takes the buffer released last, whose lines are still cached.
// A slab whose every buffer is free goes back to the system when the free buffers exceed
// the pool's limit; the last slab stays, so that a queue that receives one message at a
// time never maps and unmaps per message.
#include "internal.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A free buffer may not be read at all, a taken one only by its holder.
#define TARN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TARN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TARN_POISON(p, n) ((void)(p), (void)(n))
#define TARN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tarn {

namespace {

// Every queue that receives maps one slab; a 32-bit address space takes smaller ones.
constexpr size_t slab_bytes = sizeof(void *) == 8 ? size_t{4} << 20 : size_t{1} << 20;
constexpr size_t slab_head_bytes = 128; // the header; buffers stay 64-byte aligned
constexpr size_t huge_page = size_t{2} << 20;
constexpr bool slab_huge = slab_bytes % huge_page == 0;

static_assert(large_buf_size % 64 == 0 && slab_head_bytes % 64 == 0);

} // namespace

constexpr uint32_t slab_pool::per_slab = (slab_bytes - slab_head_bytes) / large_buf_size;
constexpr uint32_t slab_pool::buffer_cost = slab_bytes / per_slab;
constexpr uint32_t copy_max = slab_pool::buffer_cost / 2;

// The header at the start of every slab. The free buffers are a stack of their indexes
// here, so that taking one does not read the cold buffer itself.
struct slab_pool::slab {
    slab *prev = nullptr; // the list of slabs with free buffers
    slab *next = nullptr;
    slab *all_prev = nullptr; // the list of every slab of the pool
    slab *all_next = nullptr;
    uint8_t free_count = 0;
    bool listed = false;
    uint8_t free[per_slab] = {};
};

static_assert(sizeof(slab_pool::slab) <= slab_head_bytes);
static_assert(slab_pool::per_slab <= 255);

slab_pool::~slab_pool()
{
    // Full slabs are on no free list, so every slab is also on the list of all of them.
    while (all_ != nullptr) {
        slab *s = all_;
        all_ = s->all_next;
        slab_unmap(s);
    }
}

void slab_pool::slab_unmap(slab *s) noexcept
{
    TARN_UNPOISON(s, slab_bytes);
    munmap(s, slab_bytes);
}

unsigned char *slab_pool::buffer_at(slab *s, uint32_t i) noexcept
{
    return reinterpret_cast<unsigned char *>(s) + slab_head_bytes + size_t{i} * large_buf_size;
}

slab_pool::slab *slab_pool::slab_of(unsigned char *p) noexcept
{
    return reinterpret_cast<slab *>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{slab_bytes} - 1));
}

void slab_pool::list_push(slab *s) noexcept
{
    s->prev = nullptr;
    s->next = partial_;
    if (partial_ != nullptr)
        partial_->prev = s;
    partial_ = s;
    s->listed = true;
}

void slab_pool::list_remove(slab *s) noexcept
{
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        partial_ = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    s->listed = false;
}

slab_pool::slab *slab_pool::slab_map() noexcept
{
    // Twice the size, trimmed to an aligned slab: the address finds the header by masking.
    void *m =
        mmap(nullptr, 2 * slab_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    auto *raw = static_cast<unsigned char *>(m);
    uintptr_t addr = reinterpret_cast<uintptr_t>(raw);
    size_t head = ((addr + slab_bytes - 1) & ~(uintptr_t{slab_bytes} - 1)) - addr;
    if (head != 0)
        munmap(raw, head);
    if (slab_bytes - head != 0)
        munmap(raw + head + slab_bytes, slab_bytes - head);
    unsigned char *base = raw + head;
    // Huge pages only once a queue holds more than a slab's worth: a queue of small
    // messages touches a few pages of its first slab, and a huge page would make each of
    // them 2 MiB resident. Advice only: without huge pages a slab works the same, with more
    // page faults.
    if (slab_huge && slabs_ != 0)
        (void)madvise(base, slab_bytes, MADV_HUGEPAGE);
    auto *s = new (base) slab;
    s->all_next = all_;
    if (all_ != nullptr)
        all_->all_prev = s;
    all_ = s;
    // Stacked in reverse so that the first buffer taken is the first of the slab.
    for (uint32_t i = 0; i < per_slab; ++i) {
        s->free[i] = static_cast<uint8_t>(per_slab - 1 - i);
        TARN_POISON(buffer_at(s, i), large_buf_size);
    }
    s->free_count = per_slab;
    free_count_ += per_slab;
    ++slabs_;
    list_push(s);
    return s;
}

void slab_pool::slab_release(slab *s) noexcept
{
    if (s->listed)
        list_remove(s);
    if (s->all_prev != nullptr)
        s->all_prev->all_next = s->all_next;
    else
        all_ = s->all_next;
    if (s->all_next != nullptr)
        s->all_next->all_prev = s->all_prev;
    free_count_ -= s->free_count;
    --slabs_;
    slab_unmap(s);
}

unsigned char *slab_pool::take() noexcept
{
    slab *s = partial_;
    if (s == nullptr) {
        s = slab_map();
        if (s == nullptr)
            return nullptr;
    }
    unsigned char *b = buffer_at(s, s->free[--s->free_count]);
    TARN_UNPOISON(b, large_buf_size);
    --free_count_;
    if (s->free_count == 0)
        list_remove(s);
    return b;
}

void slab_pool::give(unsigned char *b) noexcept
{
    if (b == nullptr)
        return;
    slab *s = slab_of(b);
    const auto offset = static_cast<size_t>(b - buffer_at(s, 0));
    s->free[s->free_count++] = static_cast<uint8_t>(offset / large_buf_size);
    TARN_POISON(b, large_buf_size);
    ++free_count_;
    if (s != partial_) {
        if (s->listed)
            list_remove(s);
        list_push(s);
    }
    if (s->free_count == per_slab && slabs_ > 1 && uint64_t{free_count_} * large_buf_size > limit_)
        slab_release(s);
}

void slab_pool::limit_set(uint64_t bytes) noexcept
{
    limit_ = bytes;
    // Wholly free slabs beyond the new limit go back now, the last slab excepted.
    for (slab *s = partial_; s != nullptr && uint64_t{free_count_} * large_buf_size > limit_;) {
        slab *next = s->next;
        if (s->free_count == per_slab && slabs_ > 1)
            slab_release(s);
        s = next;
    }
}

copy_pool::~copy_pool()
{
    for (uint8_t c = 0; c < classes; ++c)
        while (free_[c] != nullptr)
            (void)take(c);
}

uint8_t copy_pool::class_of(uint32_t n) noexcept
{
    if (n <= 128)
        return 0;
    // 2^b <= n - 1 < 2^(b+1); the quarter of that range n falls in picks the class.
    const uint32_t m = n - 1;
    const int b = 31 - __builtin_clz(m);
    const uint32_t quarter = (m >> (b - 2)) & 3;
    return static_cast<uint8_t>((b - 7) * 4 + static_cast<int>(quarter) + 1);
}

namespace {

// The bytes of the blocks of each class: 128, then four steps to each power of two.
constexpr auto class_bytes = [] {
    std::array<uint32_t, copy_pool::classes> t{};
    t[0] = 128;
    for (uint32_t c = 1; c < t.size(); ++c)
        t[c] = (5 + (c - 1) % 4) << ((c - 1) / 4 + 5);
    return t;
}();

static_assert(class_bytes[copy_pool::classes - 1] >= copy_max);

} // namespace

static_assert(sizeof(void *) <= 128);

uint32_t copy_pool::class_size(uint8_t c) noexcept
{
    return class_bytes[c];
}

buffer copy_pool::take(uint8_t c) noexcept
{
    unsigned char *p = free_[c];
    if (p == nullptr)
        return buffer(static_cast<unsigned char *>(std::malloc(class_bytes[c])));
    TARN_UNPOISON(p, class_bytes[c]);
    std::memcpy(&free_[c], p, sizeof p);
    free_bytes_ -= class_bytes[c];
    --free_count_;
    return buffer(p);
}

void copy_pool::give(buffer b, uint8_t c) noexcept
{
    if (!b || free_bytes_ + class_bytes[c] > copy_keep_bytes)
        return;
    unsigned char *p = b.release();
    std::memcpy(p, &free_[c], sizeof p);
    TARN_POISON(p, class_bytes[c]);
    free_[c] = p;
    free_bytes_ += class_bytes[c];
    ++free_count_;
}

} // namespace tarn
