// libdeflate, the engine that compresses and restores units: the library's own copy, its
// names prefixed (src/CMakeLists.txt), its memory from the library's heap, and the level
// that compressed sends use.
#ifndef PLAIT_ENGINE_H
#define PLAIT_ENGINE_H

#include <cstdint>
#include <memory>

#define libdeflate_alloc_compressor plait_libdeflate_alloc_compressor
#define libdeflate_free_compressor plait_libdeflate_free_compressor
#define libdeflate_deflate_compress plait_libdeflate_deflate_compress
#define libdeflate_deflate_compress_bound plait_libdeflate_deflate_compress_bound
#define libdeflate_zlib_compress plait_libdeflate_zlib_compress
#define libdeflate_zlib_compress_bound plait_libdeflate_zlib_compress_bound
#define libdeflate_alloc_decompressor plait_libdeflate_alloc_decompressor
#define libdeflate_free_decompressor plait_libdeflate_free_decompressor
#define libdeflate_zlib_decompress_ex plait_libdeflate_zlib_decompress_ex
#define libdeflate_adler32 plait_libdeflate_adler32
#define libdeflate_set_memory_allocator plait_libdeflate_set_memory_allocator
#include <libdeflate.h>

namespace plait {

struct compressor_free {
    void operator()(libdeflate_compressor *c) const noexcept { libdeflate_free_compressor(c); }
};
struct decompressor_free {
    void operator()(libdeflate_decompressor *d) const noexcept { libdeflate_free_decompressor(d); }
};
// The owners of a compressor and a decompressor.
using compressor_ptr = std::unique_ptr<libdeflate_compressor, compressor_free>;
using decompressor_ptr = std::unique_ptr<libdeflate_decompressor, decompressor_free>;

// A compressor at level (1 to 12) on the library's heap; null when the heap refuses or the
// level is outside that range. Call it on the thread that makes the library's calls.
compressor_ptr compressor_make(int level) noexcept;
// A decompressor on the library's heap; null when the heap refuses.
decompressor_ptr decompressor_make() noexcept;

inline constexpr int level_min = 1;
inline constexpr int level_max = 12;
// The level unless set: the fastest whose units are no larger than zlib's at level 9
// (README, Benchmarks).
inline constexpr int level_default = 6;

// The level that compressed sends use now.
int level_get() noexcept;

} // namespace plait

#endif
