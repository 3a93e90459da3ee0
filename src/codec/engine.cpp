// The library's copy of libdeflate on the library's heap, and the compression level.
#include "codec/engine.h"

#include <atomic>

#include "mem/alloc.h"
#include "plait_api.h"

namespace plait {

namespace {

std::atomic<int> level{level_default};

void *engine_alloc(std::size_t n)
{
    return mem_alloc(n);
}

void engine_free(void *p)
{
    mem_free(p);
}

// Installs the heap once, before the first compressor or decompressor exists, as
// libdeflate requires; the copy is the library's alone, so no other user can hold one.
void engine_ready() noexcept
{
    static const bool ready = (libdeflate_set_memory_allocator(engine_alloc, engine_free), true);
    (void)ready;
}

} // namespace

compressor_ptr compressor_make(int at) noexcept
{
    engine_ready();
    if (at < level_min || at > level_max)
        return nullptr;
    return compressor_ptr(libdeflate_alloc_compressor(at));
}

decompressor_ptr decompressor_make() noexcept
{
    engine_ready();
    return decompressor_ptr(libdeflate_alloc_decompressor());
}

int level_get() noexcept
{
    return level.load(std::memory_order_relaxed);
}

} // namespace plait

// A level outside 1 to 12 leaves the one in force, as a compressor refuses to start at it.
extern "C" uint32_t plait_compression_level_set(uint32_t at) noexcept
{
    if (at < plait::level_min || at > plait::level_max)
        return PLAIT_ERR_ZINIT;
    plait::level.store(static_cast<int>(at), std::memory_order_relaxed);
    return PLAIT_OK;
}
