// Payload generators of the benchmarks.
#include "data.h"

#include <cstdio>
#include <cstring>

namespace bench {

namespace {

// splitmix64: fast, and good enough that random data does not compress.
uint64_t mix_next(uint64_t &state)
{
    // The caller's state moves on by a fixed step with each call, so a run of draws depends only
    // on the starting seed.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

// Appends whole log lines until len bytes are filled. Nothing is read from the clock, so the same
// seed and length give the same bytes; len 0 gives an empty vector.
std::vector<uint8_t> text_make(std::size_t len, uint64_t seed)
{
    // INFO fills three of the six slots, so about half the lines carry it.
    static const char *levels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};
    static const char *modules[] = {"queue", "sender",  "bucket",     "gather",
                                    "drop",  "history", "switchover", "table"};
    static const char *events[] = {
        "fragment sent",        "fragment gathered", "message complete", "bucket released",
        "send time-out, retry", "peer refused",      "payload restored", "purge of stale buckets",
        "history ring opened",  "card state changed"};
    std::vector<uint8_t> out(len);
    uint64_t state = seed;
    uint64_t usec = 1700000000000000ull + (seed % 1000000);
    std::size_t pos = 0;
    char line[256];
    while (pos < len) {
        // One draw feeds the whole line: each field takes its own shift of r and a modulo.
        uint64_t r = mix_next(state);
        // Steps of 0 to 4999 microseconds keep the timestamps from running backwards.
        usec += r % 5000;
        int n = std::snprintf(
            line, sizeof line,
            "%llu.%06llu %s [%s] %s node:%u sap:%u relate_id=%u bytes=%u frags=%u/%u\n",
            static_cast<unsigned long long>(usec / 1000000),
            static_cast<unsigned long long>(usec % 1000000), levels[r % 6], modules[(r >> 8) % 8],
            events[(r >> 16) % 10], static_cast<unsigned>((r >> 24) % 16),
            static_cast<unsigned>(100 + (r >> 28) % 8), static_cast<unsigned>((r >> 32) % 100000),
            static_cast<unsigned>((r >> 40) % 119969), static_cast<unsigned>((r >> 52) % 64), 64u);
        // The last line is cut to fit: with 30 bytes left and a 110-byte line, take is 30. The
        // terminating NUL is never copied.
        std::size_t take =
            static_cast<std::size_t>(n) < len - pos ? static_cast<std::size_t>(n) : len - pos;
        std::memcpy(out.data() + pos, line, take);
        pos += take;
    }
    return out;
}

std::vector<uint8_t> random_make(std::size_t len, uint64_t seed)
{
    std::vector<uint8_t> out(len);
    uint64_t state = seed;
    std::size_t pos = 0;
    for (; pos + 8 <= len; pos += 8) {
        uint64_t v = mix_next(state);
        std::memcpy(out.data() + pos, &v, 8);
    }
    // One more draw supplies the last 0 to 7 bytes, lowest byte first: len 13 takes one 8-byte
    // word, then 5 bytes from here.
    for (uint64_t v = mix_next(state); pos < len; ++pos, v >>= 8)
        out[pos] = static_cast<uint8_t>(v);
    return out;
}

const char *data_name(data_kind kind)
{
    return kind == data_kind::text ? "text" : "random";
}

} // namespace bench
