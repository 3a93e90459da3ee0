// The threads that compress large payloads, started only when the application asks for
// them (plait_compression_threads_set) and reused for every such payload after.
#ifndef PLAIT_POOL_H
#define PLAIT_POOL_H

#include <cstdint>

namespace plait {

inline constexpr uint32_t pool_threads_max = 64;

// The threads that take part in a run: the pool's and the caller's; 1 when the pool has
// none (or they belong to the process this one was forked from).
uint32_t pool_width() noexcept;

// One job of a run: job is its number, worker that of the thread running it (0 the
// caller's, below the run's width). It must not call the library's heap, which is the
// caller's alone.
using pool_job = void (*)(void *ctx, uint32_t job, uint32_t worker) noexcept;

// Runs fn for jobs 0 to jobs - 1 on the first width threads (at most pool_width()), each
// job once, and returns when all have ended. The caller's thread takes part.
void pool_run(uint32_t jobs, uint32_t width, pool_job fn, void *ctx) noexcept;

} // namespace plait

#endif
