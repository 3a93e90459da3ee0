// What a receiver holds of shared memory: the resident pages of its memfd and /dev/shm
// mappings, which is what a transport's shared pool pins.
#include <cstdio>
#include <cstring>

#include "e2e.h"
#include "ring.h"

namespace bench {

uint64_t shared_resident_bytes()
{
    std::FILE *f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr)
        return 0;
    uint64_t total = 0;
    bool counted = false;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long from = 0, to = 0;
        unsigned long long kib = 0;
        if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2) {
            // A mapping's first line ends with its file; the benchmark's own ring is no
            // transport's.
            counted = (std::strstr(line, "/memfd:") != nullptr &&
                       std::strstr(line, ring_memfd_name) == nullptr) ||
                      std::strstr(line, " /dev/shm/") != nullptr;
        } else if (counted && std::sscanf(line, "Rss: %llu kB", &kib) == 1) {
            total += kib * 1024;
        }
    }
    std::fclose(f);
    return total;
}

} // namespace bench
