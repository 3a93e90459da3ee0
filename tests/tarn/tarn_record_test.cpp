// tarn message records: copies, release, refusal of dead and garbage records, the live
// count and the receive buffer pool.
#include "tarn_fixture.h"

#include <cstdlib>

namespace {

constexpr tarn_addr rx_addr{30, 1};
constexpr tarn_addr tx_addr{31, 1};

class TarnRecord : public testing::Test {
  protected:
    test_queue rx{rx_addr};
    test_queue tx{tx_addr};
    // The receive buffers are those of inline messages: none go by shared memory here.
    void SetUp() override { ASSERT_EQ(tarn_shm_pool_set(tx, 0), 0); }

    // Sends a message of len bytes to rx and receives it into *m.
    void transfer(uint32_t len, tarn_msg *m, uint32_t opc = 5)
    {
        std::vector<unsigned char> data = pattern(opc, len);
        ASSERT_EQ(send_bytes(tx, rx_addr, opc, data.data(), len), 0);
        ASSERT_EQ(tarn_recv(rx, m, 5000), 0);
    }
};

// Every accessor reads a record that is not live as empty.
void expect_dead(const tarn_msg &m)
{
    tarn_addr a{1, 1};
    EXPECT_EQ(tarn_payload_get(&m), nullptr);
    EXPECT_EQ(tarn_payload_len_get(&m), 0u);
    EXPECT_NE(tarn_saddr_get(&m, &a), 0);
    EXPECT_NE(tarn_daddr_get(&m, &a), 0);
    EXPECT_EQ(a.node, 1u) << "a failed accessor must not write its out argument";
    EXPECT_EQ(tarn_opc_get(&m), 0u);
    EXPECT_EQ(tarn_opc_version_get(&m), 0u);
    EXPECT_EQ(tarn_msg_type_get(&m), 0u);
    EXPECT_EQ(tarn_sync_event_get(&m), 0u);
    EXPECT_EQ(tarn_msg_id_get(&m), 0u);
    EXPECT_EQ(tarn_rr_token_get(&m), 0u);
    EXPECT_EQ(tarn_timestamp_get(&m), 0);
    EXPECT_EQ(tarn_ha_seqno_get(&m), 0);
}

TEST_F(TarnRecord, ByteCopyIsAsValidAsTheOriginal)
{
    tarn_msg m;
    transfer(1000, &m);
    tarn_msg copy;
    std::memcpy(&copy, &m, sizeof copy);
    EXPECT_EQ(tarn_payload_get(&copy), tarn_payload_get(&m));
    EXPECT_EQ(tarn_msg_id_get(&copy), tarn_msg_id_get(&m));
    EXPECT_EQ(tarn_msg_local_id(&copy), tarn_msg_local_id(&m));
    // Releasing through the copy releases the message; the original is dead after it.
    EXPECT_EQ(tarn_drop(rx, &copy), 0);
    EXPECT_EQ(tarn_live_count(rx), 0u);
    EXPECT_EQ(tarn_drop(rx, &m), -1);
    EXPECT_EQ(tarn_errno_get(rx), EINVAL);
    expect_dead(m);
}

TEST_F(TarnRecord, DoubleReleaseRefused)
{
    tarn_msg m;
    transfer(10, &m);
    ASSERT_EQ(tarn_drop(rx, &m), 0);
    EXPECT_EQ(tarn_drop(rx, &m), -1);
    EXPECT_EQ(tarn_errno_get(rx), EINVAL);
    // The slot is reused by the next message; the old record must not reach it.
    tarn_msg next;
    transfer(20, &next);
    EXPECT_NE(tarn_msg_local_id(&next), tarn_msg_local_id(&m));
    EXPECT_EQ(tarn_drop(rx, &m), -1);
    expect_dead(m);
    EXPECT_EQ(tarn_payload_len_get(&next), 20u);
    EXPECT_EQ(tarn_drop(rx, &next), 0);
    EXPECT_EQ(tarn_live_count(rx), 0u);
}

TEST_F(TarnRecord, RecordOfAnotherQueueRefused)
{
    tarn_msg m;
    transfer(10, &m);
    tarn_msg rec;
    ASSERT_EQ(send_bytes(tx, rx_addr, 1, "x", 1, &rec), 0);
    EXPECT_EQ(tarn_drop(tx, &m), -1);
    EXPECT_EQ(tarn_errno_get(tx), EINVAL);
    EXPECT_EQ(tarn_drop(rx, &rec), -1);
    EXPECT_EQ(tarn_live_count(rx), 1u);
    EXPECT_EQ(tarn_live_count(tx), 1u);
    EXPECT_EQ(tarn_drop(rx, &m), 0);
    EXPECT_EQ(tarn_drop(tx, &rec), 0);
    EXPECT_EQ(tarn_drop(12345, &rec), -1);
}

TEST_F(TarnRecord, GarbageRecordsRefused)
{
    unsigned seed = test_seed();
    tarn_msg live;
    transfer(100, &live);
    std::vector<tarn_msg> garbage;
    tarn_msg g;
    std::memset(&g, 0, sizeof g);
    garbage.push_back(g);
    std::memset(&g, 0xFF, sizeof g);
    garbage.push_back(g);
    srand(seed);
    for (int i = 0; i < 200; ++i) {
        for (unsigned char &b : g.bytes)
            b = static_cast<unsigned char>(rand());
        garbage.push_back(g);
    }
    // The live record with any one byte changed.
    for (size_t i = 0; i < sizeof live.bytes; ++i) {
        g = live;
        g.bytes[i] ^= 0x01;
        garbage.push_back(g);
        g.bytes[i] ^= 0x81;
        garbage.push_back(g);
    }
    for (size_t i = 0; i < garbage.size(); ++i) {
        SCOPED_TRACE(i);
        tarn_msg copy = garbage[i];
        expect_dead(copy);
        EXPECT_EQ(tarn_drop(rx, &copy), -1);
        EXPECT_EQ(std::memcmp(&copy, &garbage[i], sizeof copy), 0) << "drop must not write";
    }
    EXPECT_EQ(tarn_live_count(rx), 1u);
    EXPECT_EQ(tarn_payload_len_get(&live), 100u);
    EXPECT_EQ(tarn_drop(rx, &live), 0);
    EXPECT_EQ(tarn_drop(rx, nullptr), -1);
}

TEST_F(TarnRecord, LiveCountFollowsEveryKindOfRecord)
{
    std::vector<tarn_msg> received(50), sent(50);
    for (uint32_t i = 0; i < 50; ++i) {
        ASSERT_EQ(send_bytes(tx, rx_addr, i, "abc", 3, &sent[i]), 0);
        EXPECT_EQ(tarn_live_count(tx), i + 1);
    }
    uint32_t last_local = 0;
    for (uint32_t i = 0; i < 50; ++i) {
        ASSERT_EQ(tarn_recv(rx, &received[i], 5000), 0);
        EXPECT_NE(tarn_msg_local_id(&received[i]), 0u);
        EXPECT_NE(tarn_msg_local_id(&received[i]), last_local);
        last_local = tarn_msg_local_id(&received[i]);
        EXPECT_EQ(tarn_live_count(rx), i + 1);
    }
    // Release in an order unlike the arrival order.
    for (uint32_t i = 0; i < 50; i += 2)
        EXPECT_EQ(tarn_drop(rx, &received[i]), 0);
    for (uint32_t i = 49; i < 50; i -= 2)
        EXPECT_EQ(tarn_drop(rx, &received[i]), 0);
    for (tarn_msg &s : sent)
        EXPECT_EQ(tarn_drop(tx, &s), 0);
    EXPECT_EQ(tarn_live_count(rx), 0u);
    EXPECT_EQ(tarn_live_count(tx), 0u);
}

TEST_F(TarnRecord, CloseReleasesHeldMessages)
{
    tarn_q q;
    ASSERT_EQ(tarn_open(tarn_addr{32, 1}, &q), 0);
    for (uint32_t len : {0u, 10u, 5000u, TARN_MAX_PAYLOAD})
        ASSERT_EQ(send_bytes(tx, tarn_addr{32, 1}, 1, pattern(1, len).data(), len), 0);
    tarn_msg held[3];
    for (tarn_msg &m : held)
        ASSERT_EQ(tarn_recv(q, &m, 5000), 0);
    EXPECT_EQ(tarn_live_count(q), 3u);
    // One message is still unreceived in the socket; closing must free all of it.
    ASSERT_EQ(tarn_close(q), 0);
    for (tarn_msg &m : held) {
        expect_dead(m);
        EXPECT_EQ(tarn_drop(q, &m), -1);
    }
    EXPECT_EQ(tarn_close(q), -1);
    // The address is free again, and the new queue does not know the old records.
    tarn_q again;
    ASSERT_EQ(tarn_open(tarn_addr{32, 1}, &again), 0);
    EXPECT_NE(again, q);
    EXPECT_EQ(tarn_drop(again, &held[0]), -1);
    EXPECT_EQ(tarn_close(again), 0);
}

TEST_F(TarnRecord, ReceiveBuffersComeBackToABoundedPool)
{
    tarn_msg m;
    transfer(TARN_MAX_PAYLOAD, &m);
    void *first = tarn_payload_get(&m);
    ASSERT_EQ(tarn_drop(rx, &m), 0);
    // A released large buffer serves the next large message.
    transfer(120004, &m);
    EXPECT_EQ(tarn_payload_get(&m), first);
    ASSERT_EQ(tarn_drop(rx, &m), 0);

    // Many held at once each keep their own bytes (they span several slabs), and once
    // released they are all kept for the messages to come.
    constexpr uint32_t many = 70, len = 100000;
    std::vector<tarn_msg> held(many);
    for (uint32_t i = 0; i < many; ++i) {
        ASSERT_EQ(send_bytes(tx, rx_addr, 1, pattern(i, len).data(), len), 0);
        ASSERT_EQ(tarn_recv(rx, &held[i], 5000), 0);
    }
    for (uint32_t i = 0; i < many; ++i) {
        ASSERT_EQ(tarn_payload_len_get(&held[i]), len);
        EXPECT_EQ(std::memcmp(tarn_payload_get(&held[i]), pattern(i, len).data(), len), 0) << i;
    }
    for (tarn_msg &h : held)
        ASSERT_EQ(tarn_drop(rx, &h), 0);
    uint32_t large = 0, small = 0;
    ASSERT_EQ(tarn_test_pool_free(rx, &large, &small), 0);
    EXPECT_GE(large, many);

    // A lower limit gives back at once what is beyond it, and then every buffer released
    // beyond it; one slab stays, and receiving goes on.
    ASSERT_EQ(tarn_recv_pool_limit_set(rx, 0), 0);
    uint32_t kept = 0;
    ASSERT_EQ(tarn_test_pool_free(rx, &kept, &small), 0);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, many);
    for (uint32_t i = 0; i < many; ++i) {
        ASSERT_EQ(send_bytes(tx, rx_addr, 1, pattern(i, len).data(), len), 0);
        ASSERT_EQ(tarn_recv(rx, &held[i], 5000), 0);
    }
    for (tarn_msg &h : held)
        ASSERT_EQ(tarn_drop(rx, &h), 0);
    ASSERT_EQ(tarn_test_pool_free(rx, &large, &small), 0);
    EXPECT_EQ(large, kept);
    EXPECT_EQ(tarn_recv_pool_limit_set(0, 0), -1);
    EXPECT_EQ(errno, EBADF);

    // Small messages are held in small buffers, and their payload is intact.
    std::vector<unsigned char> want = pattern(9, 3000);
    ASSERT_EQ(send_bytes(tx, rx_addr, 9, want.data(), 3000), 0);
    ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
    ASSERT_EQ(tarn_payload_len_get(&m), 3000u);
    EXPECT_EQ(std::memcmp(tarn_payload_get(&m), want.data(), 3000), 0);
    tarn_drop(rx, &m);
    ASSERT_EQ(tarn_test_pool_free(rx, &large, &small), 0);
    EXPECT_GT(small, 0u);
}

// A queue takes its starting limit from TARN_RECV_POOL_BYTES when that is a number of
// bytes, and the default otherwise.
TEST(TarnRecordPool, EnvironmentSetsTheStartingLimit)
{
    struct env_case {
        const char *value;
        bool keeps_all;
    };
    const env_case cases[] = {{"0", false},  {"1000", false}, {"1073741824", true},
                              {"12x", true}, {"", true},      {"-5", true}};
    constexpr uint32_t many = 70, len = 100000;
    uint32_t sap = 1;
    for (const env_case &c : cases) {
        ASSERT_EQ(setenv("TARN_RECV_POOL_BYTES", c.value, 1), 0);
        test_queue rx{34, sap};
        unsetenv("TARN_RECV_POOL_BYTES");
        test_queue tx{35, sap};
        ASSERT_EQ(tarn_shm_pool_set(tx, 0), 0);
        std::vector<tarn_msg> held(many);
        for (tarn_msg &h : held) {
            ASSERT_EQ(send_bytes(tx, tarn_addr{34, sap}, 1, pattern(1, len).data(), len), 0);
            ASSERT_EQ(tarn_recv(rx, &h, 5000), 0);
        }
        for (tarn_msg &h : held)
            ASSERT_EQ(tarn_drop(rx, &h), 0);
        uint32_t large = 0, small = 0;
        ASSERT_EQ(tarn_test_pool_free(rx, &large, &small), 0);
        EXPECT_EQ(large >= many, c.keeps_all) << "TARN_RECV_POOL_BYTES=" << c.value;
        ++sap;
    }
}

} // namespace
