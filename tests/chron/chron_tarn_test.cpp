// Transport events: a real message sent between two queues, recorded and read back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <chron.h>
#include <tarn.h>
#include <tarn_test.h>

#include "chron_support.h"

using chron_tests::read_ring;
using chron_tests::ring_path;

namespace {

// Two queues of this process, a sender and a receiver, closed at the end.
class TarnPair : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(tarn_open(src, &qs), 0);
        ASSERT_EQ(tarn_open(dst, &qd), 0);
        // A failed ASSERT leaves SetUp at once, so open becomes true only when both queues exist.
        // TearDown runs even then and relies on it to close no handle that is still -1.
        open = true;
    }
    void TearDown() override
    {
        if (open) {
            tarn_close(qs);
            tarn_close(qd);
        }
    }

    // Sends payload from the sender to the receiver with opcode opc; the send record.
    tarn_msg send(uint32_t opc, uint8_t opc_ver, uint32_t sync_event)
    {
        // The array includes the NUL, so the message carries 8 bytes.
        char payload[] = "history";
        tarn_iovec iov{payload, sizeof payload};
        tarn_send_attrs attrs{};
        attrs.version = 1;
        attrs.iov = &iov;
        attrs.iov_count = 1;
        attrs.opc_ver = opc_ver;
        attrs.sync_event = sync_event;
        attrs.ha_seqno_lo = 77;
        tarn_msg rec{};
        // ASSERT cannot be used in a function that returns a value, so a failed send is reported
        // here and the test goes on with what rec holds.
        EXPECT_GE(tarn_send(qs, dst, opc, 0, 0, &rec, nullptr, &attrs), 0) << tarn_errno_get(qs);
        return rec;
    }

    // The addresses differ in their second number only, so the sap checks are what would reveal a
    // swapped source and destination.
    const tarn_addr src{3, 40};
    const tarn_addr dst{3, 41};
    tarn_q qs = -1;
    tarn_q qd = -1;
    bool open = false;
};

} // namespace

TEST_F(TarnPair, SentMessageIsRecordedWithItsFields)
{
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    // The version argument is 0x08 | 2, that is 10. The test compares it through the accessor,
    // while opcode 1234 and sync event 99 are also checked as plain numbers.
    tarn_msg sent = send(1234, 0x08 | 2, 99);
    // The event is recorded while the send record is still live, since its fields come from that
    // record. The status is the caller's own number and is stored unchanged.
    ASSERT_EQ(chron_hist_tarn_event(CHRON_TARN_SENT, &sent, 0x41490004u, 0), 0);

    tarn_msg got{};
    ASSERT_EQ(tarn_recv(qd, &got, 5000), 0) << tarn_errno_get(qd);

    auto d = read_ring(ring_path(446));
    ASSERT_EQ(d.open_rc, 0);
    ASSERT_EQ(d.recs.size(), 1u);
    const auto &r = d.recs[0];
    EXPECT_EQ(r.kind, CHRON_KIND_TARN);
    EXPECT_EQ(r.event, CHRON_TARN_SENT);
    EXPECT_EQ(r.flags, 0u);
    const chron_tarn_event &t = r.tarn;
    EXPECT_EQ(t.status, 0x41490004u);
    EXPECT_EQ(t.opc, 1234u);
    EXPECT_EQ(t.opc, tarn_opc_get(&sent));
    EXPECT_EQ(t.opc_ver, tarn_opc_version_get(&sent));
    EXPECT_EQ(t.msg_type, tarn_msg_type_get(&sent));
    EXPECT_EQ(t.msg_id, tarn_msg_id_get(&sent));
    EXPECT_EQ(t.rr_token, tarn_rr_token_get(&sent));
    EXPECT_EQ(t.sync_event, 99u);
    EXPECT_EQ(t.local_id, tarn_msg_local_id(&sent));
    EXPECT_EQ(t.timestamp, tarn_timestamp_get(&sent));
    EXPECT_EQ(t.ha_seqno, tarn_ha_seqno_get(&sent));
    // Equality, not a mask: both address bits must be set and no other.
    EXPECT_EQ(t.addr_valid, CHRON_TARN_SADDR | CHRON_TARN_DADDR);
    EXPECT_EQ(t.saddr.node, src.node);
    EXPECT_EQ(t.saddr.sap, src.sap);
    EXPECT_EQ(t.daddr.node, dst.node);
    EXPECT_EQ(t.daddr.sap, dst.sap);
    // The record describes the message the receiver got.
    EXPECT_EQ(t.msg_id, tarn_msg_id_get(&got));
    EXPECT_EQ(t.opc, tarn_opc_get(&got));
    EXPECT_EQ(t.sync_event, tarn_sync_event_get(&got));

    // Each record is dropped on its own queue, after the last accessor has read it and before
    // TearDown closes the queues.
    EXPECT_EQ(tarn_drop(qs, &sent), 0);
    EXPECT_EQ(tarn_drop(qd, &got), 0);
}

// While the transport will not give its one-resolve snapshot (here, a fault point of an
// accessor is armed), each field comes from its accessor, and an address that cannot be
// read is left out.
TEST_F(TarnPair, AnAddressThatCannotBeReadIsLeftOut)
{
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    tarn_msg sent = send(88, 0, 5);
    ASSERT_EQ(tarn_fault_arm(TARN_FAULT_DADDR_GET, 1, -1, EINVAL), 0);
    ASSERT_EQ(chron_hist_tarn_event(CHRON_TARN_SENT, &sent, 3, 0), 0);
    tarn_fault_clear_all();
    auto d = read_ring(ring_path(446));
    ASSERT_EQ(d.open_rc, 0);
    ASSERT_EQ(d.recs.size(), 1u);
    const chron_tarn_event &t = d.recs[0].tarn;
    EXPECT_EQ(t.addr_valid, CHRON_TARN_SADDR);
    EXPECT_EQ(t.saddr.node, src.node);
    EXPECT_EQ(t.daddr.node, 0u);
    EXPECT_EQ(t.opc, 88u);
    EXPECT_EQ(t.sync_event, 5u);
    EXPECT_EQ(t.msg_id, tarn_msg_id_get(&sent));
    EXPECT_EQ(t.timestamp, tarn_timestamp_get(&sent));
    EXPECT_EQ(tarn_drop(qs, &sent), 0);
    tarn_msg got{};
    ASSERT_EQ(tarn_recv(qd, &got, 5000), 0);
    EXPECT_EQ(tarn_drop(qd, &got), 0);
}

TEST_F(TarnPair, EventsGoToTheRingOpenedFirst)
{
    // The event call takes no uuid, so the order of these two opens decides where it goes: to 9,
    // though 446 has the larger ring.
    ASSERT_EQ(chron_hist_init_for_uuid(9, CHRON_SIZE_MIN), 0);
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    tarn_msg sent = send(5, 0, 0);
    ASSERT_EQ(chron_hist_tarn_event(CHRON_TARN_SENT, &sent, 0, 0x10), 0);
    // Dropping the message before reading shows that the ring holds its own values and does not
    // depend on the message.
    EXPECT_EQ(tarn_drop(qs, &sent), 0);

    auto first = read_ring(ring_path(9));
    auto second = read_ring(ring_path(446));
    ASSERT_EQ(first.open_rc, 0);
    ASSERT_EQ(second.open_rc, 0);
    ASSERT_EQ(first.recs.size(), 1u);
    EXPECT_EQ(first.recs[0].tarn.opc, 5u);
    EXPECT_EQ(first.recs[0].flags, 0x10u);
    EXPECT_TRUE(second.recs.empty());
}

TEST(ChronTarn, ARecordThatIsNotLiveIsRecordedWithoutAddresses)
{
    // The accessors report nothing for it; the event still says what the caller passed.
    ASSERT_EQ(chron_hist_init_for_uuid(446, 0x80000), 0);
    tarn_msg junk;
    // The fill makes every byte of the record nonzero garbage, unlike a zeroed one. The call still
    // returns 0 and keeps status 17, but no address bit may be set.
    std::memset(&junk, 0xA5, sizeof junk);
    ASSERT_EQ(chron_hist_tarn_event(CHRON_TARN_SENT, &junk, 17, 0), 0);
    auto d = read_ring(ring_path(446));
    ASSERT_EQ(d.open_rc, 0);
    ASSERT_EQ(d.recs.size(), 1u);
    EXPECT_EQ(d.recs[0].tarn.status, 17u);
    EXPECT_EQ(d.recs[0].tarn.addr_valid, 0u);
    // The expected value is whatever the accessor gives for the same bytes, so the test fixes no
    // number for it.
    EXPECT_EQ(d.recs[0].tarn.local_id, tarn_msg_local_id(&junk));
}
