// The compression threads: started by plait_compression_threads_set, parked between runs,
// and stopped and joined when the setting changes or the library is unloaded.
#include "codec/pool.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

#include "plait_api.h"

namespace plait {

namespace {

// Compressing a block needs little stack; the default would take 8 MiB of address space
// per thread, which a 32-bit process feels.
constexpr std::size_t stack_size = std::size_t{512} << 10;

class pool {
  public:
    ~pool() { stop(); }

    // The threads that take part in a run, the caller's included.
    uint32_t width() noexcept
    {
        // A forked child has the records of the threads but not the threads.
        if (count_ != 0 && owner_ != getpid())
            forget();
        return count_ + 1;
    }

    // Starts n - 1 threads in place of those running; false (and none running) when one
    // could not be started.
    bool start(uint32_t n) noexcept
    {
        stop();
        if (n <= 1)
            return true;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return false;
        pthread_attr_setstacksize(&attr, stack_size);
        // Signals are the application's: they go to its own threads, never to these.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        owner_ = getpid();
        bool ok = true;
        while (ok && count_ < n - 1) {
            ok = pthread_create(&threads_[count_], &attr, thread_main, this) == 0;
            count_ += ok;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
        // Each thread has taken its number and seen the last run before a run can start.
        {
            std::unique_lock<std::mutex> hold(m_);
            ready_.wait(hold, [this] { return numbered_ == count_; });
        }
        if (!ok)
            stop();
        return ok;
    }

    // Stops and joins the threads.
    void stop() noexcept
    {
        if (width() == 1)
            return;
        {
            const std::lock_guard<std::mutex> hold(m_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (uint32_t i = 0; i < count_; ++i)
            pthread_join(threads_[i], nullptr);
        forget();
    }

    void run(uint32_t jobs, uint32_t width, pool_job fn, void *ctx) noexcept
    {
        {
            const std::lock_guard<std::mutex> hold(m_);
            fn_ = fn;
            ctx_ = ctx;
            jobs_ = jobs;
            width_ = width;
            next_.store(0, std::memory_order_relaxed);
            busy_ = count_;
            ++round_;
        }
        wake_.notify_all();
        work(0);
        std::unique_lock<std::mutex> hold(m_);
        done_.wait(hold, [this] { return busy_ == 0; });
    }

  private:
    static void *thread_main(void *self) noexcept
    {
        static_cast<pool *>(self)->serve();
        return nullptr;
    }

    // A thread's life: one run after another until told to stop.
    void serve() noexcept
    {
        uint32_t worker = 0;
        uint64_t seen = 0;
        {
            const std::lock_guard<std::mutex> hold(m_);
            worker = ++numbered_;
            seen = round_;
        }
        ready_.notify_all();
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(m_);
                wake_.wait(hold, [&] { return stopping_ || round_ != seen; });
                if (stopping_)
                    return;
                seen = round_;
            }
            work(worker);
            bool last = false;
            {
                const std::lock_guard<std::mutex> hold(m_);
                last = --busy_ == 0;
            }
            if (last)
                done_.notify_one();
        }
    }

    // Takes jobs of the current run until none are left.
    void work(uint32_t worker) noexcept
    {
        if (worker >= width_)
            return;
        for (uint32_t job; (job = next_.fetch_add(1, std::memory_order_relaxed)) < jobs_;)
            fn_(ctx_, job, worker);
    }

    void forget() noexcept
    {
        count_ = 0;
        numbered_ = 0;
        stopping_ = false;
    }

    std::mutex m_;
    std::condition_variable wake_, done_, ready_;
    pthread_t threads_[pool_threads_max];
    uint32_t count_ = 0;
    uint32_t numbered_ = 0;
    pid_t owner_ = 0;
    bool stopping_ = false;
    // The current run, set under m_ before the threads are woken.
    uint64_t round_ = 0;
    uint32_t busy_ = 0;
    pool_job fn_ = nullptr;
    void *ctx_ = nullptr;
    uint32_t jobs_ = 0;
    uint32_t width_ = 1;
    std::atomic<uint32_t> next_{0};
};

pool the_pool;

} // namespace

uint32_t pool_width() noexcept
{
    return the_pool.width();
}

void pool_run(uint32_t jobs, uint32_t width, pool_job fn, void *ctx) noexcept
{
    the_pool.run(jobs, width, fn, ctx);
}

} // namespace plait

// n threads in all compress a large payload, the caller's among them; 0 and 1 leave it to
// the caller alone, and more than the most are that many.
extern "C" uint32_t plait_compression_threads_set(uint32_t n) noexcept
{
    if (n > plait::pool_threads_max)
        n = plait::pool_threads_max;
    return plait::the_pool.start(n) ? PLAIT_OK : PLAIT_ERR_NOMEM;
}
