// tarn fault points: the Nth call of an operation fails with the chosen result and error,
// the calls around it work, and a failed call has no effect.
#include "tarn_fixture.h"

#include <functional>

namespace {

// Arms fault points one operation at a time and checks which call fails, with what result and
// error, and that the failed call changed nothing. The fixture supplies two open queues and one
// received message with known fields, so each accessor has a known normal answer to compare with.
// Calls are counted from the moment of arming, which makes the order of arm, call and disarm
// matter. Messages still waiting or still live afterwards show whether a failed call had an
// effect.
constexpr tarn_addr rx_addr{70, 1};
constexpr tarn_addr tx_addr{71, 1};
constexpr tarn_addr spare_addr{72, 1};

// Each test gets fresh queues and a fresh held message. The queues are members, so they close
// after TearDown has cleared the faults, and no armed point can disturb the closing.
class TarnFault : public testing::Test {
  public: // the case table below calls on these
    test_queue rx{rx_addr};
    test_queue tx{tx_addr};
    tarn_msg held{}; // a message received on rx

    void SetUp() override
    {
        tarn_send_attrs attrs{};
        // The values here and the opcode 33 are chosen to differ from what the faults return:
        // version 0x0A against 0x07, sync event 9 against 0, opcode 33 against 1.
        attrs.opc_ver = 0x0A;
        attrs.sync_event = 9;
        char data[] = "held";
        tarn_iovec iov{data, 4};
        attrs.iov = &iov;
        attrs.iov_count = 1;
        tarn_msg rec;
        ASSERT_EQ(tarn_send(tx, rx_addr, 33, 0, 0, &rec, nullptr, &attrs), 0);
        // The sender's record is a message of its own on tx and has to be dropped there.
        tarn_drop(tx, &rec);
        ASSERT_EQ(tarn_recv(rx, &held, 5000), 0);
        // Gives options_get a normal answer of 0x4, which its faulted result of 0 cannot be
        // mistaken for.
        ASSERT_EQ(tarn_options_set(rx, 33, 0x4), 0);
    }
    // A fault is armed for an operation, not for a queue, so one left over would hit the calls of
    // the next test.
    void TearDown() override { tarn_fault_clear_all(); }

    // Messages waiting on q, taken and released.
    int drain(tarn_q q)
    {
        // Counts only what has already arrived, since the receive does not wait; any failed
        // receive ends the count, an armed fault included.
        int n = 0;
        tarn_msg m;
        while (tarn_recv(q, &m, 0) == 0) {
            tarn_drop(q, &m);
            ++n;
        }
        return n;
    }
};

// One operation: how to call it, what it gives normally, and the queue whose last error
// a fault sets (0: none).
struct fault_case {
    const char *name;
    tarn_fault_op op;
    // Must differ from normal, or the failing call could not be told from the calls around it.
    int result;
    // Folds the return value and any output argument into one number, so that one comparison
    // covers both.
    std::function<long(TarnFault &)> call;
    long normal;
};

TEST_F(TarnFault, NthCallFailsWithTheChosenResult)
{
    // Filled by the drop case and read after the loop. The lambda holds a reference to it, so it
    // has to outlive the table.
    std::vector<tarn_msg> undropped;
    fault_case cases[] = {
        {"send", TARN_FAULT_SEND, -1,
         [](TarnFault &f) -> long {
             tarn_msg rec;
             int r = send_bytes(f.tx, rx_addr, 1, "s", 1, &rec);
             // A failed send leaves no record to drop.
             if (r == 0)
                 tarn_drop(f.tx, &rec);
             return r;
         },
         0},
        {"drop", TARN_FAULT_DROP, -1,
         [&undropped](TarnFault &f) -> long {
             // Sent without a record, so that the only drop is the one under test.
             char byte = 'd';
             tarn_iovec iov{&byte, 1};
             tarn_send_attrs attrs{};
             attrs.iov = &iov;
             attrs.iov_count = 1;
             tarn_msg m;
             if (tarn_send(f.tx, rx_addr, 1, 0, 0, nullptr, nullptr, &attrs) != 0 ||
                 tarn_recv(f.rx, &m, 5000) != 0)
                 return 99;
             // The receive above takes the oldest waiting message, which may be one the send case
             // left rather than the one just sent. Both kinds have a one-byte payload, so the
             // length check after the loop holds either way.
             int r = tarn_drop(f.rx, &m);
             if (r != 0)
                 undropped.push_back(m);
             return r;
         },
         0},
        {"payload_get", TARN_FAULT_PAYLOAD_GET, 0,
         [](TarnFault &f) -> long { return tarn_payload_get(&f.held) != nullptr; }, 1},
        {"payload_len_get", TARN_FAULT_PAYLOAD_LEN_GET, 1000,
         [](TarnFault &f) -> long { return tarn_payload_len_get(&f.held); }, 4},
        {"saddr_get", TARN_FAULT_SADDR_GET, 5,
         [](TarnFault &f) -> long {
             // Node 0 marks the output as untouched. A failing call that wrote an address gives
             // -999 instead of its result, while a working one gives node 71.
             tarn_addr a{0, 0};
             int r = tarn_saddr_get(&f.held, &a);
             return r != 0 ? (a.node == 0 ? long(r) : -999L) : long(a.node);
         },
         long(tx_addr.node)},
        {"daddr_get", TARN_FAULT_DADDR_GET, -3,
         [](TarnFault &f) -> long {
             tarn_addr a{0, 0};
             int r = tarn_daddr_get(&f.held, &a);
             return r != 0 ? (a.node == 0 ? long(r) : -999L) : long(a.node);
         },
         long(rx_addr.node)},
        {"opc_version_get", TARN_FAULT_OPC_VERSION_GET, 0x07,
         [](TarnFault &f) -> long { return tarn_opc_version_get(&f.held); }, 0x0A},
        {"opc_get", TARN_FAULT_OPC_GET, 1,
         [](TarnFault &f) -> long { return tarn_opc_get(&f.held); }, 33},
        {"msg_type_get", TARN_FAULT_MSG_TYPE_GET, 0,
         [](TarnFault &f) -> long { return tarn_msg_type_get(&f.held); }, TARN_MSG_DATA},
        {"sync_event_get", TARN_FAULT_SYNC_EVENT_GET, 0,
         [](TarnFault &f) -> long { return tarn_sync_event_get(&f.held); }, 9},
        {"msg_id_get", TARN_FAULT_MSG_ID_GET, 0,
         [](TarnFault &f) -> long { return tarn_msg_id_get(&f.held) != 0; }, 1},
        {"rr_token_get", TARN_FAULT_RR_TOKEN_GET, 77,
         [](TarnFault &f) -> long { return tarn_rr_token_get(&f.held); }, 0},
        {"options_get", TARN_FAULT_OPTIONS_GET, 0,
         [](TarnFault &f) -> long { return tarn_options_get(f.rx, 33); }, 0x4},
        {"sap_get", TARN_FAULT_SAP_GET, 0, [](TarnFault &f) -> long { return tarn_sap_get(f.rx); },
         long(rx_addr.sap)},
        {"errno_get", TARN_FAULT_ERRNO_GET, 4095,
         [](TarnFault &f) -> long { return tarn_errno_get(f.rx) == 4095 ? 4095 : 0; }, 0},
        {"get_state", TARN_FAULT_GET_STATE, -1,
         [](TarnFault &f) -> long {
             // 123 plays the same part here: a failed call must leave it alone, and a working one
             // replaces it with the new queue's state, 0.
             uint32_t s = 123;
             int r = tarn_get_state(f.rx, &s);
             return r != 0 ? (s == 123 ? r : -999) : long(s);
         },
         0},
        {"open", TARN_FAULT_OPEN, -ENOSPC,
         [](TarnFault &) -> long {
             // Uses an address the fixture leaves free, and closes the queue at once so that the
             // third call can open it again.
             tarn_q q;
             int r = tarn_open(spare_addr, &q);
             if (r == 0)
                 tarn_close(q);
             return r;
         },
         0},
        {"respond_reject", TARN_FAULT_RESPOND_REJECT, -1,
         [](TarnFault &f) -> long { return tarn_respond_reject(f.rx, 0, 0, &f.held, nullptr, 0); },
         0},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Armed for the second call, so each case runs normal, failed, normal, and the count of 3
        // includes the failed call.
        ASSERT_EQ(tarn_fault_arm(c.op, 2, c.result, EIO), 0);
        EXPECT_EQ(c.call(*this), c.normal);
        errno = 0;
        EXPECT_EQ(c.call(*this), c.result);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(c.call(*this), c.normal) << "only the nth call fails";
        EXPECT_EQ(tarn_fault_calls(c.op), 3u);
        // Needed before the next case, because the cases use each other's operations: a drop fault
        // left armed could hit the drop of a sent record.
        ASSERT_EQ(tarn_fault_disarm(c.op), 0);
        EXPECT_EQ(tarn_fault_calls(c.op), 0u);
    }
    // A failed send sent nothing, a failed drop released nothing, a failed reject answered
    // nothing: two sends arrived, the faulted drop's message is still live, and the two
    // rejects came back to tx.
    EXPECT_EQ(drain(rx), 2);
    ASSERT_EQ(undropped.size(), 1u);
    EXPECT_EQ(tarn_payload_len_get(&undropped[0]), 1u);
    EXPECT_EQ(tarn_drop(rx, &undropped[0]), 0);
    EXPECT_EQ(drain(tx), 2);
    // What remains is held: rejecting a message does not release it.
    EXPECT_EQ(tarn_live_count(rx), 1u);
}

TEST_F(TarnFault, FailedQueueCallsSetTheQueueError)
{
    // Armed for the very next call. Each operation here gets a different error, so a value left
    // from an earlier step cannot pass for the new one.
    ASSERT_EQ(tarn_fault_arm(TARN_FAULT_SEND, 1, -1, ENOBUFS), 0);
    EXPECT_EQ(send_bytes(tx, rx_addr, 1, "x", 1), -1);
    EXPECT_EQ(tarn_errno_get(tx), ENOBUFS);
    ASSERT_EQ(tarn_fault_arm(TARN_FAULT_DROP, 1, -1, EFAULT), 0);
    EXPECT_EQ(tarn_drop(rx, &held), -1);
    EXPECT_EQ(tarn_errno_get(rx), EFAULT);
    ASSERT_EQ(tarn_fault_arm(TARN_FAULT_GET_STATE, 1, 1, EPERM), 0);
    uint32_t state;
    EXPECT_EQ(tarn_get_state(rx, &state), 1);
    EXPECT_EQ(tarn_errno_get(rx), EPERM);
}

TEST_F(TarnFault, FailedReceiveLeavesTheMessageQueued)
{
    ASSERT_EQ(send_bytes(tx, rx_addr, 5, "keep", 4), 0);
    // The message is already waiting, so the failure comes from the fault alone, and the next
    // receive still finds opcode 5.
    ASSERT_EQ(tarn_fault_arm(TARN_FAULT_RECV, 1, -1, EINTR), 0);
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 5000), -1);
    EXPECT_EQ(tarn_errno_get(rx), EINTR);
    ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
    EXPECT_EQ(tarn_opc_get(&m), 5u);
    tarn_drop(rx, &m);
}

TEST_F(TarnFault, StickyFailsFromTheNthCallOnUntilDisarmed)
{
    // Calls 1 and 2 work and calls 3 to 6 fail. Zero can stand for failure because a datagram with
    // message id 0 is never delivered.
    ASSERT_EQ(tarn_fault_arm_sticky(TARN_FAULT_MSG_ID_GET, 3, 0, EIO), 0);
    std::vector<bool> ok;
    for (int i = 0; i < 6; ++i)
        ok.push_back(tarn_msg_id_get(&held) != 0);
    EXPECT_EQ(ok, (std::vector<bool>{true, true, false, false, false, false}));
    ASSERT_EQ(tarn_fault_disarm(TARN_FAULT_MSG_ID_GET), 0);
    EXPECT_NE(tarn_msg_id_get(&held), 0u);
}

TEST_F(TarnFault, ClearAllDisarmsEveryPoint)
{
    // Sticky from the first call, so a point that stayed armed would fail the send, receive or
    // drop below at once.
    for (int op = 0; op < TARN_FAULT_OP_COUNT; ++op)
        ASSERT_EQ(tarn_fault_arm_sticky(static_cast<tarn_fault_op>(op), 1, -1, EIO), 0);
    tarn_fault_clear_all();
    for (int op = 0; op < TARN_FAULT_OP_COUNT; ++op)
        EXPECT_EQ(tarn_fault_calls(static_cast<tarn_fault_op>(op)), 0u);
    EXPECT_EQ(send_bytes(tx, rx_addr, 1, "x", 1), 0);
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 5000), 0);
    EXPECT_EQ(tarn_drop(rx, &m), 0);
}

TEST_F(TarnFault, ArmingChecksItsArguments)
{
    // TARN_FAULT_OP_COUNT is one past the last operation and -1 is below the first. Calls are
    // numbered from 1, so a call number of 0 is refused as well.
    EXPECT_EQ(tarn_fault_arm(TARN_FAULT_OP_COUNT, 1, -1, EIO), -1);
    EXPECT_EQ(tarn_fault_arm(static_cast<tarn_fault_op>(-1), 1, -1, EIO), -1);
    EXPECT_EQ(tarn_fault_arm(TARN_FAULT_SEND, 0, -1, EIO), -1);
    EXPECT_EQ(tarn_fault_arm_sticky(TARN_FAULT_SEND, 0, -1, EIO), -1);
    EXPECT_EQ(tarn_fault_disarm(TARN_FAULT_OP_COUNT), -1);
    // The count has no error value: an unknown operation reads 0, just like one that is not armed.
    EXPECT_EQ(tarn_fault_calls(TARN_FAULT_OP_COUNT), 0u);
}

// The state a test wants the library to see is set through the public setter.
TEST_F(TarnFault, ChosenStateIsReported)
{
    // The states go down and then up, which shows that setting replaces the old value whatever its
    // order.
    for (uint32_t s : {5u, 4u, 9u}) {
        ASSERT_EQ(tarn_state_set(rx, s), 0);
        uint32_t got = 0;
        ASSERT_EQ(tarn_get_state(rx, &got), 0);
        EXPECT_EQ(got, s);
    }
}

} // namespace

// The snapshot answers as the accessors do, and steps aside while a fault point of one of
// them is armed, so that the fault still fires in the accessor it was aimed at.
TEST_F(TarnFault, SnapshotDeclinesWhileAnAccessorFaultIsArmed)
{
    tarn_msg_snapshot s{};
    ASSERT_EQ(tarn_msg_snapshot_get(&held, &s), 0);
    tarn_addr src{};
    ASSERT_EQ(tarn_saddr_get(&held, &src), 0);
    EXPECT_EQ(s.src.node, src.node);
    EXPECT_EQ(s.opc, tarn_opc_get(&held));
    EXPECT_EQ(s.opc_ver, tarn_opc_version_get(&held));
    EXPECT_EQ(s.sync_event, 9u);
    // The same pointer, not equal bytes: the snapshot refers to the message's own buffer, so it
    // must not be used after the drop.
    EXPECT_EQ(s.payload, tarn_payload_get(&held));
    EXPECT_EQ(s.payload_len, 4u);
    EXPECT_EQ(s.msg_id, tarn_msg_id_get(&held));
    EXPECT_EQ(s.timestamp_ns, tarn_timestamp_get(&held));

    // Armed for the second call to show that the declined snapshot uses up none: the count stays
    // 0, the first accessor call gives the true 0 and the second gives 5.
    ASSERT_EQ(tarn_fault_arm(TARN_FAULT_RR_TOKEN_GET, 2, 5, 0), 0);
    // Cleared so that a msg_id of 0 afterwards proves the declined call wrote nothing there.
    s = tarn_msg_snapshot{};
    errno = 0;
    EXPECT_EQ(tarn_msg_snapshot_get(&held, &s), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(s.msg_id, 0u);
    EXPECT_EQ(tarn_fault_calls(TARN_FAULT_RR_TOKEN_GET), 0u);
    EXPECT_EQ(tarn_rr_token_get(&held), 0u);
    EXPECT_EQ(tarn_rr_token_get(&held), 5u);
    tarn_fault_clear_all();
    EXPECT_EQ(tarn_msg_snapshot_get(&held, &s), 0);

    errno = 0;
    EXPECT_EQ(tarn_msg_snapshot_get(&held, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // Once dropped, the message can no longer be read, and the snapshot call fails instead of
    // filling s.
    tarn_drop(rx, &held);
    EXPECT_EQ(tarn_msg_snapshot_get(&held, &s), -1);
    EXPECT_EQ(errno, EINVAL);
}
