// plait listen under a steady flood of messages that never complete: its resident memory
// stays within the library's bound on incomplete messages plus an allowance, and it still
// stores the next transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <harness.h>
#include <plait.h>
#include <tarn.h>

#include "tool_run.h"
#include "transfer_fixture.h"

using namespace tool_tests;

namespace {

constexpr uint64_t mib = uint64_t{1} << 20;
// The listener's bound on incomplete messages here, kept small so that a short flood
// passes it many times over.
constexpr uint64_t limit = 64 * mib;
// Beyond the bound: the program itself, the tool's record of each message the library
// holds, the library's own bookkeeping and the heap's slack (the peak was 38 and 41 MiB in
// all in the cases below).
constexpr uint64_t allowance = 64 * mib;
// Sources that flood at once: more than one, so that the bound of all sources together
// is reached rather than that of one.
constexpr uint32_t sources = 4;

using harness::rss_tells;

// Sends count first fragments of frag data bytes, of messages of total bytes that never
// complete, from the queues in turn, each under a sync event of its own so that none
// makes another stale. False when a send failed.
bool flood(const std::vector<std::unique_ptr<harness::queue>> &from, uint32_t count, uint32_t frag,
           uint32_t total)
{
    harness::frag f;
    f.total_len = total;
    f.total_frags = total / frag;
    f.is_last = 0;
    f.data = std::vector<uint8_t>(frag, 'f');
    for (uint32_t i = 0; i < count; ++i) {
        f.sync_event = i + 1;
        if (harness::frag_post(from[i % from.size()]->q(), tarn_addr{1, 100}, f) < 0) {
            ADD_FAILURE() << "fragment " << i << ": tarn_send errno "
                          << tarn_errno_get(from[i % from.size()]->q());
            return false;
        }
    }
    return true;
}

// The listener's counters, once it has taken at least frags fragments; "" when it does not
// within a minute.
std::string counters_once_taken(pid_t pid, uint64_t frags)
{
    for (int i = 0; i < 6000; ++i) {
        auto st = run_plait({"stat", std::to_string(pid), "--json"});
        const int64_t taken =
            json_number(st.out, "frags_absorbed") + json_number(st.out, "frags_refused");
        if (st.status == 0 && taken >= static_cast<int64_t>(frags))
            return st.out;
        usleep(10000);
    }
    return "";
}

class ToolFlood : public transfer_fixture {};

TEST_F(ToolFlood, TheListenersMemoryStaysWithinTheLibrarysBound)
{
    // Enough fragments that an entry kept for each message would pass the allowance.
    const struct {
        uint32_t frag, total, count;
    } cases[] = {{100, 1000, 1500000}, {4000, 40000, 1000000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.frag) + "-byte fragments");
        spawn_options how;
        how.in_child = [] {
            return setenv("PLAIT_MAX_INCOMPLETE_BYTES", std::to_string(limit).c_str(), 1) == 0;
        };
        auto l = listener({"--quiet"}, how);
        std::vector<std::unique_ptr<harness::queue>> from;
        for (uint32_t s = 0; s < sources; ++s) {
            from.push_back(std::make_unique<harness::queue>(tarn_addr{2, 800 + s}));
            tarn_send_timeout_set(from.back()->q(), 30000);
        }
        ASSERT_TRUE(flood(from, c.count, c.frag, c.total));
        const std::string st = counters_once_taken(l->pid(), c.count);
        const long hwm = status_kib(l->pid(), "VmHWM");
        ASSERT_FALSE(st.empty()) << "the listener did not take the flood";
        EXPECT_GT(json_number(st, "memory_limit") + json_number(st, "fair_share"), 0)
            << "the flood passed the bound: " << st;
        // It still serves.
        auto r = run_plait({"send", listen_at, input("after.txt", "after the flood"), "-q"});
        EXPECT_EQ(r.status, 0) << r.err;
        l->signal(SIGTERM);
        l->finish();
        std::printf("listener's peak RSS %ld MiB after %u fragments (bound %llu MiB)\n", hwm >> 10,
                    c.count, static_cast<unsigned long long>(limit / mib));
        if (rss_tells) {
            EXPECT_GT(hwm, 0);
            EXPECT_LT(static_cast<uint64_t>(hwm) << 10, limit + allowance);
        }
    }
}

TEST_F(ToolFlood, ASenderThatDiesDuringAFloodIsNoticed)
{
    auto l = listener({"--quiet"});
    spawn_options held;
    held.hold_input = true;
    process s(PLAIT_TOOL_PATH, {"send", listen_at, "-", "--chunk", "1M"}, held);
    // One whole message, and one byte of the next that waits for more.
    ASSERT_TRUE(s.input_write(random_bytes((1 << 20) + 1, 3)));
    ASSERT_TRUE(l->wait_out("verified, part 1\n")) << l->so_far().out;

    // Others flood the listener without a pause until it has noticed.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> failed{false};
    std::thread flooder([&] {
        harness::queue q(tarn_addr{2, 810});
        tarn_send_timeout_set(q.q(), 30000);
        harness::frag f;
        f.total_len = 1000;
        f.total_frags = 10;
        f.is_last = 0;
        f.data = std::vector<uint8_t>(100, 'f');
        for (uint32_t event = 1; !done; ++event) {
            f.sync_event = event;
            if (harness::frag_post(q.q(), tarn_addr{1, 100}, f) < 0) {
                failed = true;
                break;
            }
            ++sent;
        }
    });
    while (sent < 10000 && l->running())
        l->pump(10);
    s.signal(SIGKILL);
    s.finish();
    const bool noticed = l->wait_out("abandoned: the sender went away", 1, 30000);
    done = true;
    flooder.join();
    EXPECT_TRUE(noticed) << l->so_far().out;
    EXPECT_FALSE(failed) << "the flood stopped early, after " << sent << " fragments";
    l->signal(SIGTERM);
    l->finish();
}

} // namespace
