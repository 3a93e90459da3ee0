// Joining whole raw deflate streams into one: each but the last is made to continue into
// the next, as a deflate stream that was flushed there would.
#ifndef PLAIT_SPLICE_H
#define PLAIT_SPLICE_H

#include <cstddef>
#include <cstdint>

struct z_stream_s;

namespace plait {

// Bit positions in a raw deflate stream, counted from bit 0 of its first byte.
struct deflate_ends {
    uint64_t last_block = 0; // the header of its last block, whose first bit says so
    uint64_t end = 0;        // just after that block's end code
};

// Finds the ends of the stream (n bytes) by inflating it with s, a raw inflate stream
// (window bits -15) that is reset first, into scratch (room bytes). False when the bytes
// are not one whole deflate stream whose output fits in room, or zlib failed.
bool deflate_ends_find(z_stream_s &s, const uint8_t *stream, std::size_t n, uint8_t *scratch,
                       std::size_t room, deflate_ends &ends) noexcept;

// The most that deflate_continue writes after a stream.
inline constexpr uint32_t continue_max = 5;

// Makes the stream (n bytes, ends as found) continue: its last block is no longer marked
// last, and an empty stored block follows it, so that the next stream starts on a byte
// boundary as the next block. Writes the bytes after the stream (at most continue_max)
// and returns how many.
uint32_t deflate_continue(uint8_t *stream, std::size_t n, const deflate_ends &ends) noexcept;

} // namespace plait

#endif
