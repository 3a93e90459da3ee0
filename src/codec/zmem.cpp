// zlib's allocator on the library's heap.
#include "codec/zmem.h"

#define ZLIB_CONST
#include <zlib.h>

namespace {

// zlib's allocator: items * size bytes from the arena in opaque or the library's heap;
// null when the product does not fit a size_t (it can on a 32-bit build) or the heap
// refuses.
voidpf zmem_alloc(voidpf opaque, uInt items, uInt size) noexcept
{
    if (size != 0 && items > SIZE_MAX / size)
        return Z_NULL;
    const std::size_t n = std::size_t{items} * size;
    if (opaque != Z_NULL)
        return static_cast<plait::zarena *>(opaque)->take(n);
    return plait::mem_alloc(n);
}

// zlib's free: back to the arena in opaque, or to the heap.
void zmem_free(voidpf opaque, voidpf p) noexcept
{
    if (opaque != Z_NULL)
        static_cast<plait::zarena *>(opaque)->give(p);
    else
        plait::mem_free(p);
}

} // namespace

namespace plait {

void *zarena::take(std::size_t n) noexcept
{
    constexpr std::size_t align = alignof(std::max_align_t);
    if (block_ == nullptr) {
        block_.reset(static_cast<uint8_t *>(mem_alloc(cap_)));
        if (block_ == nullptr)
            return nullptr;
    }
    if (n <= cap_ - used_) {
        void *p = block_.get() + used_;
        const std::size_t rounded = (n + align - 1) & ~(align - 1);
        used_ = rounded < cap_ - used_ ? used_ + rounded : cap_;
        return p;
    }
    return spill_ ? mem_alloc(n) : nullptr;
}

void zarena::give(void *p) noexcept
{
    // Carved pieces go with the block; only the blocks of their own are freed here.
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto base = reinterpret_cast<uintptr_t>(block_.get());
    if (block_ == nullptr || at < base || at - base >= cap_)
        mem_free(p);
}

void zstream_prepare(z_stream &s, zarena *arena) noexcept
{
    s.zalloc = zmem_alloc;
    s.zfree = zmem_free;
    s.opaque = arena;
}

} // namespace plait
