// The failure sweeps of a synchronous send: its allocations, its transport sends and its
// releases fail in turn while a responder process answers every fragment over the real
// transport with a one-fragment plait message, which the sender gathers as the reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ordtab_test.h>
#include <tarn_test.h>

#include "fuzz_support.h"
#include "harness.h"
#include "mem/alloc.h"

namespace {

using fuzz::bytes;

constexpr tarn_addr peer_addr{0x50u, 300};
constexpr tarn_addr self_addr{0x40u, 200};
constexpr uint32_t sync_opc = 9;
constexpr uint32_t stop_opc = 99;
const char reply_text[] = "answer";

// Answers each request with a plait message of one fragment until the stop opcode comes
// or nothing comes for 20 s. The exit status: 0, or the line of the check that failed.
int responder(int ready_fd)
{
    tarn_q q;
    if (tarn_open(peer_addr, &q) != 0)
        return 1;
    if (write(ready_fd, "r", 1) != 1)
        return 2;
    const uint32_t n = sizeof reply_text - 1;
    fuzz::frag f;
    f.frag_size = n;
    f.total_len = n;
    f.src_sap = peer_addr.sap;
    f.data.assign(reply_text, reply_text + n);
    bytes payload = fuzz::frag_payload(f);
    for (;;) {
        tarn_msg req;
        if (tarn_recv(q, &req, 20000) != 0)
            return 3;
        if (tarn_opc_get(&req) == stop_opc) {
            tarn_drop(q, &req);
            break;
        }
        tarn_iovec iov{payload.data(), static_cast<uint32_t>(payload.size())};
        tarn_send_attrs attrs{};
        attrs.version = 1;
        attrs.iov = &iov;
        attrs.iov_count = 1;
        attrs.opc_ver = PLAIT_OPC_VER_MARK;
        if (tarn_send(q, tarn_addr{TARN_NODE_REPLY, 0}, 0, 0, 0, nullptr, &req, &attrs) != 0)
            return 4;
        tarn_drop(q, &req);
    }
    return tarn_live_count(q) == 0 ? 0 : 5;
}

class SyncSweep : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(ready_), 0);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            alarm(120);
            _exit(responder(ready_[1]));
        }
        pollfd p{ready_[0], POLLIN, 0};
        char c;
        ASSERT_TRUE(poll(&p, 1, 20000) == 1 && read(ready_[0], &c, 1) == 1);
        ASSERT_EQ(tarn_open(self_addr, &tx), 0);
        ASSERT_EQ(tarn_options_set(tx, sync_opc, TARN_OPT_SYNC), 0);
        harness::trace_reset();
        blocks_ = plait::testing::alloc_live();
    }

    void TearDown() override
    {
        clean_up();
        tarn_send_attrs attrs{};
        attrs.version = 1;
        EXPECT_EQ(tarn_send(tx, peer_addr, stop_opc, 0, 0, nullptr, nullptr, &attrs), 0);
        int status = 0;
        for (int i = 0; i < 3000 && waitpid(pid_, &status, WNOHANG) != pid_; ++i)
            usleep(10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "responder " << status;
        tarn_close(tx);
        close(ready_[0]);
        close(ready_[1]);
    }

    // Releases what a run left: the caller's record, buckets, queued messages; checks that
    // nothing is held or allocated. With leak_known, records the library lost track of
    // are counted and the queue reopened instead (see the known fault below).
    uint32_t clean_up(bool leak_known = false)
    {
        if (::testing::Test::HasFatalFailure())
            return 0;
        tarn_fault_clear_all();
        plait::testing::alloc_fault_set(0, false);
        if (plait_drop(tx, &rec) != PLAIT_OK)
            tarn_drop(tx, &rec);
        rec = tarn_msg{};
        for (uint32_t n = ordtab_size(&plait_table); n != 0; n = ordtab_size(&plait_table)) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, 1));
            plait_drop(b->tarn_q, &b->msg_refs[b->num_frags - 1]);
            if (ordtab_size(&plait_table) >= n) {
                ADD_FAILURE() << "a bucket that plait_drop cannot find";
                return 0;
            }
        }
        fuzz::inbox_drain(tx);
        const uint32_t left = tarn_live_count(tx);
        if (!leak_known) {
            EXPECT_EQ(left, 0u) << "the sender still holds records";
        }
        if (left != 0) {
            tarn_close(tx);
            EXPECT_EQ(tarn_open(self_addr, &tx), 0);
            EXPECT_EQ(tarn_options_set(tx, sync_opc, TARN_OPT_SYNC), 0);
        }
        EXPECT_EQ(plait::testing::alloc_live(), blocks_) << "library blocks leaked";
        return left;
    }

    // A synchronous send of two fragments; PLAIT_OK when the reply to the last one holds
    // the responder's answer.
    uint32_t run()
    {
        uint32_t rc = plait_send(tx, peer_addr, sync_opc, pieces.data(), 1, &rec, nullptr);
        if (rc != PLAIT_OK)
            return rc;
        const void *p = plait_payload_get(tx, &rec);
        if (p == nullptr || plait_payload_size(tx, &rec) != sizeof reply_text - 1 ||
            std::memcmp(p, reply_text, sizeof reply_text - 1) != 0)
            return PLAIT_ERR_NO_PAYLOAD;
        return PLAIT_OK;
    }

    bytes data = fuzz::pattern(PLAIT_MAX_FRAG_DATA + 500, 3);
    std::vector<plait_iovec> pieces{{data.data(), static_cast<uint32_t>(data.size())}};
    tarn_q tx = 0;
    tarn_msg rec{};

  private:
    int ready_[2] = {-1, -1};
    pid_t pid_ = -1;
    size_t blocks_ = 0;
};

// Allocations: the scatter list and header of the send, then the header copy, bucket,
// payload and record list of each reply's gathering, which fails the send.
TEST_F(SyncSweep, EachAllocationFails)
{
    const char *gather_lines[] = {"(PLAIT):Failed to allocated memory for plait header\n",
                                  "(PLAIT):Failed to allocate memory for plait bucket\n",
                                  "(PLAIT):Failed to allocate memory for payload\n",
                                  "(PLAIT):Failed to allocate memory for plait message ref list\n"};
    for (bool sticky : {false, true}) {
        uint32_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE(::testing::Message() << (sticky ? "sticky " : "") << "allocation " << n);
            harness::trace_reset();
            plait::testing::alloc_fault_set(n, sticky);
            const uint32_t rc = run();
            const bool reached = plait::testing::alloc_fault_calls() >= n;
            plait::testing::alloc_fault_set(0, false);
            clean_up();
            if (!reached) {
                EXPECT_EQ(rc, PLAIT_OK);
                break;
            }
            ASSERT_LE(n, 10u) << "more failure points than expected";
            if (n <= 2) {
                EXPECT_EQ(rc, PLAIT_ERR_NOMEM);
                EXPECT_TRUE(harness::traced_has(
                    3, n == 1 ? "(PLAIT):Not enough memory to allocate iovecs\n"
                              : "(PLAIT):Not enough memory to allocate header\n"));
            } else {
                // The reply could not be gathered: the send ends with the transport's code.
                EXPECT_EQ(rc & ~PLAIT_ERR_TRANSPORT_MASK, PLAIT_ERR_TRANSPORT)
                    << plait_result_name(rc);
                EXPECT_TRUE(harness::traced_has(3, gather_lines[(n - 3) % 4]));
                EXPECT_EQ(harness::traced_starting("(PLAIT):").size() > 0, true);
                bool gather_line = false;
                for (const harness::line &l : harness::traced())
                    gather_line =
                        gather_line ||
                        l.text.find("plait_gather() failed. retval :1\n") != std::string::npos;
                EXPECT_TRUE(gather_line);
            }
            harness::trace_reset();
            EXPECT_EQ(run(), PLAIT_OK) << "the library does not work after the failure";
            clean_up();
        }
        std::printf("%ssynchronous send: %u allocation failure points\n", sticky ? "sticky " : "",
                    n - 1);
        EXPECT_EQ(n - 1, 10u);
    }
}

// Transport calls: each tarn_send (the two fragments), each tarn_drop (the release of
// the first reply once the second fragment goes), and each read of a reply's source and
// payload fails in turn.
TEST_F(SyncSweep, EachTransportCallFails)
{
    for (tarn_fault_op op :
         {TARN_FAULT_SEND, TARN_FAULT_DROP, TARN_FAULT_SADDR_GET, TARN_FAULT_PAYLOAD_GET}) {
        uint32_t n = 1;
        uint32_t lost = 0;
        for (;; ++n) {
            SCOPED_TRACE(::testing::Message() << "op " << op << " call " << n);
            harness::trace_reset();
            tarn_fault_arm(op, n, op == TARN_FAULT_PAYLOAD_GET ? 0 : -1, EIO);
            const uint32_t rc = run();
            const bool reached = tarn_fault_calls(op) >= n;
            tarn_fault_clear_all();
            lost += clean_up();
            if (!reached) {
                EXPECT_EQ(rc, PLAIT_OK);
                break;
            }
            if (op == TARN_FAULT_SEND) {
                EXPECT_EQ(rc, PLAIT_ERR_TRANSPORT + EIO);
                EXPECT_TRUE(harness::traced_has(3, "(PLAIT):tarn_send() failed\n"));
            }
            harness::trace_reset();
            EXPECT_EQ(run(), PLAIT_OK) << "the library does not work after the failure";
            clean_up();
        }
        std::printf("synchronous send, op %d: %u failure points, %u records lost\n", op, n - 1,
                    lost);
    }
}

// The first fragment's reply completes its message and releasing it fails once: the send
// ends with the transport's code and hands that reply back in the caller's record, rather
// than overwriting the record and losing it.
TEST_F(SyncSweep, AFailedReleaseOfTheFirstReplyIsHandedBack)
{
    tarn_fault_arm(TARN_FAULT_DROP, 1, -1, EIO);
    EXPECT_EQ(run(), PLAIT_ERR_TRANSPORT + EIO);
    tarn_fault_clear_all();
    EXPECT_TRUE(harness::traced_starting("(PLAIT):").size() > 0);
    EXPECT_EQ(plait_drop(tx, &rec), PLAIT_OK);
    rec = tarn_msg{};
    fuzz::inbox_drain(tx);
    EXPECT_EQ(tarn_live_count(tx), 0u) << "a reply is held with no record to release it";
}

} // namespace
