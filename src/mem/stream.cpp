// Streaming stores with SSE2, which every x86-64 processor has; elsewhere (a 32-bit build
// for processors without it) plain memset and memcpy.
#include "mem/stream.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace plait {

#if defined(__SSE2__)

namespace {

constexpr std::size_t line = 64;

// Bytes from p up to the next cache-line boundary (0 when p is on one), at most n.
std::size_t head_len(const void *p, std::size_t n) noexcept
{
    const std::size_t off = reinterpret_cast<uintptr_t>(p) & (line - 1);
    const std::size_t head = off == 0 ? 0 : line - off;
    return head < n ? head : n;
}

// GCC's AddressSanitizer does not instrument streaming stores (loads it does): the bytes
// they are to write are checked here, so that a write outside a buffer is reported as an
// ordinary store's would be.
void stores_check(void *p, std::size_t n) noexcept
{
#if defined(__SANITIZE_ADDRESS__)
    if (void *bad = __asan_region_is_poisoned(p, n))
        __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0),
                            __builtin_frame_address(0), bad, 1, n);
#else
    (void)p;
    (void)n;
#endif
}

} // namespace

void stream_zero(void *p, std::size_t n) noexcept
{
    stores_check(p, n);
    auto *d = static_cast<uint8_t *>(p);
    const std::size_t head = head_len(d, n);
    std::memset(d, 0, head);
    d += head;
    n -= head;
    const __m128i z = _mm_setzero_si128();
    for (; n >= line; n -= line, d += line) {
        auto *v = reinterpret_cast<__m128i *>(d);
        _mm_stream_si128(v, z);
        _mm_stream_si128(v + 1, z);
        _mm_stream_si128(v + 2, z);
        _mm_stream_si128(v + 3, z);
    }
    std::memset(d, 0, n);
    // Streaming stores are weakly ordered: make them visible before anything after us.
    _mm_sfence();
}

void stream_copy(void *dst, const void *src, std::size_t n) noexcept
{
    stores_check(dst, n);
    auto *d = static_cast<uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    const std::size_t head = head_len(d, n);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    n -= head;
    for (; n >= line; n -= line, d += line, s += line) {
        const auto *sv = reinterpret_cast<const __m128i *>(s);
        const __m128i a = _mm_loadu_si128(sv);
        const __m128i b = _mm_loadu_si128(sv + 1);
        const __m128i c = _mm_loadu_si128(sv + 2);
        const __m128i e = _mm_loadu_si128(sv + 3);
        auto *dv = reinterpret_cast<__m128i *>(d);
        _mm_stream_si128(dv, a);
        _mm_stream_si128(dv + 1, b);
        _mm_stream_si128(dv + 2, c);
        _mm_stream_si128(dv + 3, e);
    }
    std::memcpy(d, s, n);
    _mm_sfence();
}

#else

void stream_zero(void *p, std::size_t n) noexcept
{
    std::memset(p, 0, n);
}

void stream_copy(void *dst, const void *src, std::size_t n) noexcept
{
    std::memcpy(dst, src, n);
}

#endif

} // namespace plait
