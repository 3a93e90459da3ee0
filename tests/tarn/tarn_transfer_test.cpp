// tarn message transfer: boundaries, order, size limit, scatter lists and the attributes
// and ids a message carries.
#include "tarn_fixture.h"

#include <thread>

#include <cstdlib>

namespace {

// Payload bytes, message boundaries, order and attributes are followed from tarn_send to
// tarn_recv, along with the errors of sends that cannot succeed. The receiver builds the expected
// bytes again with pattern() from a number and a length, and in the order tests that number also
// travels as the opcode, so a lost, repeated or swapped message shows at once. Some tests put one
// side in a child process; others open both queues in one thread, where a full queue has to be
// emptied by the send itself. Records are dropped as the tests go, and closing live counts catch
// leftovers.
constexpr tarn_addr rx_addr{10, 1};
constexpr tarn_addr tx_addr{20, 1};
// Differs from tx_addr only in the SAP, which is what the test with two senders uses to tell them
// apart.
constexpr tarn_addr tx2_addr{20, 2};

// Payload sizes of the order test: the edges, then random sizes.
std::vector<uint32_t> sizes_make(unsigned seed, size_t random_count)
{
    // The list ends with the largest size, an empty message and the largest again, so a length or
    // buffer carried over from one message to the next would show.
    std::vector<uint32_t> sizes = {0,
                                   1,
                                   2,
                                   63,
                                   64,
                                   4031,
                                   4032,
                                   4033,
                                   4096,
                                   119968,
                                   120004,
                                   TARN_MAX_PAYLOAD - 1,
                                   TARN_MAX_PAYLOAD,
                                   0,
                                   TARN_MAX_PAYLOAD};
    srand(seed);
    // The remainder is taken by TARN_MAX_PAYLOAD + 1, so both 0 and the limit itself can be drawn.
    for (size_t i = 0; i < random_count; ++i)
        sizes.push_back(static_cast<uint32_t>(rand()) % (TARN_MAX_PAYLOAD + 1));
    return sizes;
}

// Sends every size once, message n with pattern n and opcode n.
int sender_body(tarn_addr self, const std::vector<uint32_t> &sizes, uint32_t salt)
{
    tarn_q q;
    CHILD_CHECK(tarn_open(self, &q) == 0);
    for (uint32_t n = 0; n < sizes.size(); ++n) {
        // The salt shifts pattern and opcode together: message 3 of a sender with salt 100000 has
        // opcode 100003 and pattern 100003.
        std::vector<unsigned char> data = pattern(n + salt, sizes[n]);
        int r = -1;
        // A full receiver makes the send fail with EAGAIN after the send time-out; the
        // receiver here is draining, so that only happens under heavy load.
        for (int tries = 0; tries < 20 && r != 0; ++tries) {
            // A retry repeats the same n, and n + 1 is not tried before n has gone through, so a
            // full receiver cannot disturb the order. An error other than EAGAIN ends the child at
            // once.
            r = send_bytes(q, rx_addr, n + salt, data.data(), sizes[n]);
            CHILD_CHECK(r == 0 || tarn_errno_get(q) == EAGAIN);
        }
        CHILD_CHECK(r == 0);
    }
    // Sends that ask for no record leave nothing to drop.
    CHILD_CHECK(tarn_live_count(q) == 0);
    tarn_close(q);
    return 0;
}

TEST(TarnTransfer, BoundariesAndOrderKeptBetweenProcesses)
{
    unsigned seed = test_seed();
    std::vector<uint32_t> sizes = sizes_make(seed, 200);
    test_queue rx(rx_addr);
    // The receiving queue is opened before the child starts, as the first send would otherwise be
    // refused and the child does not retry that.
    pid_t pid = child_start([&] { return sender_body(tx_addr, sizes, 0); });
    for (uint32_t n = 0; n < sizes.size(); ++n) {
        tarn_msg m;
        ASSERT_EQ(tarn_recv(rx, &m, 20000), 0)
            << "message " << n << " errno " << tarn_errno_get(rx);
        // Opcodes must run 0, 1, 2 and so on without a gap, which proves order and completeness
        // together.
        ASSERT_EQ(tarn_opc_get(&m), n);
        ASSERT_EQ(tarn_payload_len_get(&m), sizes[n]) << "message " << n;
        const unsigned char *p = static_cast<const unsigned char *>(tarn_payload_get(&m));
        // An empty message is reported with a null pointer, so it needs its own branch ahead of
        // the compare.
        if (sizes[n] == 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            std::vector<unsigned char> want = pattern(n, sizes[n]);
            ASSERT_EQ(std::memcmp(p, want.data(), sizes[n]), 0) << "message " << n;
        }
        ASSERT_EQ(tarn_drop(rx, &m), 0);
    }
    EXPECT_EQ(child_wait(pid), 0);
    EXPECT_EQ(tarn_live_count(rx), 0u);
    EXPECT_EQ(tarn_discarded_count(rx), 0u);
    tarn_msg m;
    // A receive with time-out 0 returns at once, and on an empty queue its error is ETIMEDOUT, not
    // EAGAIN.
    EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
    EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
}

// The senders may interleave in any way; only the order within each is fixed. So the receiver
// keeps a counter for each sender and derives the expected size, opcode and pattern from it.
TEST(TarnTransfer, TwoSendersEachKeepTheirOrder)
{
    unsigned seed = test_seed();
    std::vector<uint32_t> sizes = sizes_make(seed, 100);
    test_queue rx(rx_addr);
    // Larger than the number of messages, so the opcode ranges cannot overlap. With 115 sizes one
    // sender uses 0 to 114 and the other 100000 to 100114.
    constexpr uint32_t salt2 = 100000;
    pid_t a = child_start([&] { return sender_body(tx_addr, sizes, 0); });
    pid_t b = child_start([&] { return sender_body(tx2_addr, sizes, salt2); });
    uint32_t next[2] = {0, 0};
    for (size_t i = 0; i < 2 * sizes.size(); ++i) {
        tarn_msg m;
        ASSERT_EQ(tarn_recv(rx, &m, 20000), 0) << "errno " << tarn_errno_get(rx);
        tarn_addr src;
        ASSERT_EQ(tarn_saddr_get(&m, &src), 0);
        int who = src.sap == tx2_addr.sap ? 1 : 0;
        uint32_t n = next[who]++;
        uint32_t salt = who == 1 ? salt2 : 0;
        ASSERT_EQ(tarn_opc_get(&m), n + salt) << "sender " << who;
        ASSERT_EQ(tarn_payload_len_get(&m), sizes[n]);
        // The payload pointer of an empty message is null and must not reach memcmp.
        if (sizes[n] != 0) {
            std::vector<unsigned char> want = pattern(n + salt, sizes[n]);
            ASSERT_EQ(std::memcmp(tarn_payload_get(&m), want.data(), sizes[n]), 0);
        }
        ASSERT_EQ(tarn_drop(rx, &m), 0);
    }
    EXPECT_EQ(child_wait(a), 0);
    EXPECT_EQ(child_wait(b), 0);
    EXPECT_EQ(tarn_live_count(rx), 0u);
}

TEST(TarnTransfer, SizeLimitRefusedWithEmsgsize)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    std::vector<unsigned char> big(TARN_MAX_PAYLOAD + 1, 0x5A);
    // The limit holds for the joined entries, not for each entry.
    tarn_iovec iov[2] = {{big.data(), TARN_MAX_PAYLOAD / 2},
                         {big.data(), TARN_MAX_PAYLOAD / 2 + 1}};
    // The version stays 0 here, which is taken as version 1. Both entries may point at the same
    // bytes, since a send only reads them.
    tarn_send_attrs attrs{};
    attrs.iov = iov;
    attrs.iov_count = 2;
    tarn_msg rec;
    EXPECT_EQ(tarn_send(tx, rx_addr, 1, 0, 0, &rec, nullptr, &attrs), -1);
    EXPECT_EQ(tarn_errno_get(tx), EMSGSIZE);
    // Lengths that wrap around 32 bits are refused too.
    tarn_iovec wrap[2] = {{big.data(), 0xFFFFFFF0u}, {big.data(), 0x20}};
    // 0xFFFFFFF0 + 0x20 is 0x100000010, which cut to 32 bits leaves 16. A sum kept in 32 bits
    // would let this pass as a small message.
    attrs.iov = wrap;
    EXPECT_EQ(tarn_send(tx, rx_addr, 1, 0, 0, &rec, nullptr, &attrs), -1);
    EXPECT_EQ(tarn_errno_get(tx), EMSGSIZE);
    EXPECT_EQ(tarn_live_count(tx), 0u);

    // One byte less brings the joined length to exactly the limit, which must still be accepted.
    iov[1].len = TARN_MAX_PAYLOAD / 2;
    attrs.iov = iov;
    ASSERT_EQ(tarn_send(tx, rx_addr, 1, 0, 0, &rec, nullptr, &attrs), 0);
    EXPECT_EQ(tarn_drop(tx, &rec), 0);
    tarn_msg m;
    ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
    EXPECT_EQ(tarn_payload_len_get(&m), TARN_MAX_PAYLOAD);
    EXPECT_EQ(tarn_drop(rx, &m), 0);
    EXPECT_EQ(tarn_recv(rx, &m, 0), -1) << "the refused messages must not arrive";
}

TEST(TarnTransfer, ScatterListIsJoinedInOrder)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    char a[] = "head-";
    char b[] = "middle-";
    std::vector<unsigned char> c = pattern(3, 70000);
    // Entries of length 0 add nothing, whether their base is null or not, and a buffer may appear
    // more than once: a gives "head-" at the start and a single 'h' at the end.
    tarn_iovec iov[] = {{a, 5}, {nullptr, 0}, {b, 7}, {b, 0}, {c.data(), 70000}, {a, 1}};
    tarn_send_attrs attrs{};
    attrs.iov = iov;
    attrs.iov_count = 6;
    tarn_msg rec;
    ASSERT_EQ(tarn_send(tx, rx_addr, 1, 0, 0, &rec, nullptr, &attrs), 0);
    tarn_drop(tx, &rec);
    tarn_msg m;
    ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
    ASSERT_EQ(tarn_payload_len_get(&m), 5u + 7 + 70000 + 1);
    const unsigned char *p = static_cast<const unsigned char *>(tarn_payload_get(&m));
    EXPECT_EQ(std::memcmp(p, "head-middle-", 12), 0);
    // The first two strings take 5 + 7 = 12 bytes, so the pattern starts at offset 12 and the
    // closing 'h' lies at 12 + 70000.
    EXPECT_EQ(std::memcmp(p + 12, c.data(), 70000), 0);
    EXPECT_EQ(p[12 + 70000], 'h');
    tarn_drop(rx, &m);
}

// Attribute shapes that send an empty payload, and ones that are refused.
TEST(TarnTransfer, EmptyAndRefusedScatterLists)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    char byte = 'x';
    tarn_iovec one{&byte, 1};
    tarn_iovec null_base{nullptr, 4};
    // Sized for the refused case, so the rows with 1023 and 1024 entries differ in the count
    // alone: 1023 is the most a send accepts.
    std::vector<tarn_iovec> many(1024, tarn_iovec{&byte, 1});
    struct scatter_case {
        const char *name;
        // When set, a null pointer is passed in place of the attributes and the version, iov and
        // count of the row have no effect.
        bool null_attrs;
        uint32_t version;
        tarn_iovec *iov;
        uint32_t count;
        int err; // 0: sent with payload length len
        uint32_t len;
    } cases[] = {
        {"null attrs", true, 1, nullptr, 0, 0, 0},
        {"null iov, count 0", false, 1, nullptr, 0, 0, 0},
        {"iov given, count 0", false, 1, &one, 0, 0, 0},
        {"version 0 taken as 1", false, 0, &one, 1, 0, 1},
        {"version 2 unknown", false, 2, &one, 1, EINVAL, 0},
        {"null iov, count 1", false, 1, nullptr, 1, EINVAL, 0},
        {"null base with length", false, 1, &null_base, 1, EINVAL, 0},
        {"1023 entries", false, 1, many.data(), 1023, 0, 1023},
        {"1024 entries", false, 1, many.data(), 1024, EINVAL, 0},
    };
    for (const scatter_case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_send_attrs attrs{};
        attrs.version = c.version;
        attrs.iov = c.iov;
        attrs.iov_count = c.count;
        tarn_msg rec;
        int r = tarn_send(tx, rx_addr, 9, 0, 0, &rec, nullptr, c.null_attrs ? nullptr : &attrs);
        if (c.err != 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(tarn_errno_get(tx), c.err);
            // A refused send has nothing to drop or receive. If one did get through, its message
            // would upset the length check of a later case or the empty receive after the loop.
            continue;
        }
        ASSERT_EQ(r, 0);
        tarn_drop(tx, &rec);
        tarn_msg m;
        ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
        EXPECT_EQ(tarn_payload_len_get(&m), c.len);
        // The pointer is null exactly when the length is 0, for each of the ways to send nothing.
        EXPECT_EQ(tarn_payload_get(&m) == nullptr, c.len == 0);
        tarn_drop(rx, &m);
    }
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 0), -1) << "a refused send must not arrive";
    EXPECT_EQ(tarn_live_count(tx), 0u);
}

TEST(TarnTransfer, AttributesAndIdsCarried)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    struct attr_case {
        uint8_t opc_ver;
        uint32_t opc;
        uint32_t sync_event;
        // The halves join as ha_hi * 2^32 + ha_lo. The third row gives the largest int64_t and the
        // fourth the smallest, so swapped halves or a lost sign would show.
        uint32_t ha_lo, ha_hi;
    } cases[] = {
        {0x08, 1, 0, 0, 0},
        {0x09, 0xFFFFFFFFu, 77, 1, 0},
        {0xFF, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu},
        {0x00, 42, 5, 0, 0x80000000u},
        {0xF7, 7, 6, 123, 456},
    };
    uint32_t last_id = 0;
    for (const attr_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "opc_ver " << int(c.opc_ver));
        char data[] = "payload";
        // The length 7 leaves out the terminator of the array.
        tarn_iovec iov{data, 7};
        tarn_send_attrs attrs{};
        attrs.version = 1;
        attrs.iov = &iov;
        attrs.iov_count = 1;
        attrs.opc_ver = c.opc_ver;
        attrs.sync_event = c.sync_event;
        attrs.ha_seqno_lo = c.ha_lo;
        attrs.ha_seqno_hi = c.ha_hi;
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined. Joining as unsigned keeps the sign bit out of the arithmetic until the final
        // cast.
        int64_t ha = static_cast<int64_t>((uint64_t(c.ha_hi) << 32) | c.ha_lo);
        struct timespec ts;
        // Read before the send and turned into nanoseconds, this is a lower bound for the
        // timestamp the record carries.
        clock_gettime(CLOCK_REALTIME, &ts);
        int64_t before = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        tarn_msg rec;
        ASSERT_EQ(tarn_send(tx, rx_addr, c.opc, 0, 0, &rec, nullptr, &attrs), 0);

        // The sender's record describes the message it sent.
        EXPECT_EQ(tarn_msg_type_get(&rec), TARN_MSG_SENT);
        EXPECT_NE(tarn_msg_local_id(&rec), 0u);
        // Ids grow from one send to the next on a queue. As last_id starts at 0, the first round
        // also proves that the id is not 0.
        EXPECT_GT(tarn_msg_id_get(&rec), last_id);
        last_id = tarn_msg_id_get(&rec);
        EXPECT_EQ(tarn_rr_token_get(&rec), 0u);
        // A send record describes the message but gives no access to its payload.
        EXPECT_EQ(tarn_payload_get(&rec), nullptr);
        EXPECT_EQ(tarn_payload_len_get(&rec), 0u);
        EXPECT_EQ(tarn_opc_get(&rec), c.opc);
        EXPECT_EQ(tarn_opc_version_get(&rec), c.opc_ver);
        EXPECT_EQ(tarn_sync_event_get(&rec), c.sync_event);
        EXPECT_EQ(tarn_ha_seqno_get(&rec), ha);
        tarn_addr s, d;
        ASSERT_EQ(tarn_saddr_get(&rec, &s), 0);
        ASSERT_EQ(tarn_daddr_get(&rec, &d), 0);
        EXPECT_EQ(s.node, tx_addr.node);
        EXPECT_EQ(s.sap, tx_addr.sap);
        EXPECT_EQ(d.node, rx_addr.node);
        EXPECT_EQ(d.sap, rx_addr.sap);
        EXPECT_GE(tarn_timestamp_get(&rec), before);

        tarn_msg m;
        ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
        EXPECT_EQ(tarn_msg_type_get(&m), TARN_MSG_DATA);
        EXPECT_EQ(tarn_msg_id_get(&m), tarn_msg_id_get(&rec));
        EXPECT_EQ(tarn_rr_token_get(&m), tarn_rr_token_get(&rec));
        EXPECT_EQ(tarn_opc_get(&m), c.opc);
        EXPECT_EQ(tarn_opc_version_get(&m), c.opc_ver);
        EXPECT_EQ(tarn_sync_event_get(&m), c.sync_event);
        EXPECT_EQ(tarn_ha_seqno_get(&m), ha);
        // The timestamp is equal on both sides: it is the sender's, not the time of arrival.
        EXPECT_EQ(tarn_timestamp_get(&m), tarn_timestamp_get(&rec));
        ASSERT_EQ(tarn_saddr_get(&m, &s), 0);
        ASSERT_EQ(tarn_daddr_get(&m, &d), 0);
        EXPECT_EQ(s.node, tx_addr.node);
        EXPECT_EQ(s.sap, tx_addr.sap);
        EXPECT_EQ(d.node, rx_addr.node);
        EXPECT_EQ(d.sap, rx_addr.sap);
        // Only tested for not being 0, and not compared with rec: the local id identifies a record
        // within its own queue, while the message id is shared by both ends.
        EXPECT_NE(tarn_msg_local_id(&m), 0u);
        EXPECT_EQ(std::memcmp(tarn_payload_get(&m), "payload", 7), 0);
        EXPECT_EQ(tarn_drop(rx, &m), 0);
        EXPECT_EQ(tarn_drop(tx, &rec), 0);
    }
    EXPECT_EQ(tarn_live_count(tx), 0u);
    EXPECT_EQ(tarn_live_count(rx), 0u);
}

TEST(TarnTransfer, MissingDestinationIsConnectionRefused)
{
    test_queue tx(tx_addr);
    tarn_msg rec;
    EXPECT_EQ(send_bytes(tx, tarn_addr{999, 999}, 1, "x", 1, &rec), -1);
    EXPECT_EQ(tarn_errno_get(tx), ECONNREFUSED);
    EXPECT_EQ(tarn_live_count(tx), 0u);
    // The record of a failed send is cleared, so it cannot be mistaken for a live one.
    EXPECT_EQ(tarn_drop(tx, &rec), -1);
}

TEST(TarnTransfer, FullReceiverFailsTheSendAfterTheSendTimeout)
{
    // The receiver lives in another process and reads nothing until told to, so its
    // queue fills.
    int ready[2], go[2];
    // Two pipes fix the order: ready tells the parent that the queue is open, and go tells the
    // child that it may start reading.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(rx_addr, &q) == 0);
        CHILD_CHECK(write(ready[1], "r", 1) == 1);
        char c;
        CHILD_CHECK(read(go[0], &c, 1) == 1);
        int got = 0;
        tarn_msg m;
        // By now the parent has stopped sending, so the first receive that finds nothing means
        // that the queue has been drained completely.
        while (tarn_recv(q, &m, 0) == 0) {
            CHILD_CHECK(tarn_payload_len_get(&m) == 100000u);
            tarn_drop(q, &m);
            ++got;
        }
        // The number of messages drained comes back through child_wait and must equal the number
        // of sends that succeeded. A process exit status holds 8 bits, and the limit of 200 sends
        // stays below 256.
        return got;
    });
    char c;
    // Blocks until the child has its queue open; a send before that would fail with ECONNREFUSED,
    // not with the EAGAIN wanted here.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    test_queue tx(tx_addr);
    ASSERT_EQ(tarn_send_timeout_set(tx, 50), 0);
    std::vector<unsigned char> data(100000, 1);
    int sent = 0;
    int r = 0;
    for (; sent < 200; ++sent) { // the bound only guards the loop
        r = send_bytes(tx, rx_addr, 1, data.data(), static_cast<uint32_t>(data.size()));
        if (r != 0)
            break;
    }
    ASSERT_EQ(r, -1);
    EXPECT_EQ(tarn_errno_get(tx), EAGAIN);
    EXPECT_GT(sent, 0);
    // Sending without waiting fails the same way at once.
    ASSERT_EQ(tarn_send_timeout_set(tx, 0), 0);
    // The message is only 10 bytes long, so the refusal does not depend on sending another large
    // payload.
    EXPECT_EQ(send_bytes(tx, rx_addr, 1, data.data(), 10), -1);
    EXPECT_EQ(tarn_errno_get(tx), EAGAIN);
    // What was taken arrives whole.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(child_wait(pid), sent);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

// Sending to a full queue that this thread opened moves its waiting messages aside, so a
// single thread can send more than the kernel holds before it receives.
TEST(TarnTransfer, OwnFullQueueIsEmptiedIntoItsKeptMessages)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    constexpr uint32_t count = 300;
    // The loop sends 300 * 120004 bytes, about 36 MB, before the first receive. No other thread
    // reads, so a send that merely waited for room would time out.
    for (uint32_t n = 0; n < count; ++n) {
        std::vector<unsigned char> data = pattern(n, 120004);
        ASSERT_EQ(send_bytes(tx, rx_addr, n, data.data(), 120004), 0) << n;
    }
    for (uint32_t n = 0; n < count; ++n) {
        tarn_msg m;
        // Messages moved aside are older than those still in the socket, so the receive has to
        // hand them out first for the opcodes to stay in order.
        ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
        ASSERT_EQ(tarn_opc_get(&m), n);
        ASSERT_EQ(tarn_payload_len_get(&m), 120004u);
        std::vector<unsigned char> want = pattern(n, 120004);
        ASSERT_EQ(std::memcmp(tarn_payload_get(&m), want.data(), 120004), 0);
        tarn_drop(rx, &m);
    }
    EXPECT_EQ(tarn_live_count(rx), 0u);
}

// Whether a destination is a queue of the sending thread is found out again when queues
// open and close: a queue opened, or closed and opened again, at an address sent to before
// is still emptied when full, and one that another thread opened is waited for.
TEST(TarnTransfer, OwnQueueOpenedAfterEarlierSendsIsStillEmptied)
{
    test_queue tx(tx_addr);
    ASSERT_EQ(tarn_send_timeout_set(tx, 300), 0);
    const std::vector<unsigned char> data = pattern(1, 1000);
    // This send comes before the queue exists on purpose: what it finds out about the address must
    // not be held against the queue opened there later.
    EXPECT_EQ(send_bytes(tx, rx_addr, 1, data.data(), 1000), -1);
    EXPECT_EQ(tarn_errno_get(tx), ECONNREFUSED);
    constexpr uint32_t count = 40; // past the kernel's limit
    // The first round opens a queue at an address that was refused before, the second opens the
    // same address again after the first queue is gone.
    for (int round = 0; round < 2; ++round) {
        test_queue rx(rx_addr);
        for (uint32_t n = 0; n < count; ++n)
            ASSERT_EQ(send_bytes(tx, rx_addr, n, data.data(), 1000), 0) << round << "/" << n;
        for (uint32_t n = 0; n < count; ++n) {
            tarn_msg m;
            ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
            EXPECT_EQ(tarn_opc_get(&m), n);
            tarn_drop(rx, &m);
        }
    }

    // Opened by another thread, the queue is not this thread's to empty: a send to it
    // when full waits and then fails.
    tarn_q other = 0;
    // The opener has finished before the sends start. What counts is which thread opened the
    // queue, not whether that thread is still running.
    std::thread opener([&] { EXPECT_EQ(tarn_open(rx_addr, &other), 0); });
    opener.join();
    uint32_t sent = 0;
    // Stops at the first failed send, so the errno read below belongs to that send. Reaching count
    // would mean that the queue had been emptied after all.
    while (sent < count && send_bytes(tx, rx_addr, 1, data.data(), 1000) == 0)
        ++sent;
    EXPECT_LT(sent, count);
    EXPECT_EQ(tarn_errno_get(tx), EAGAIN);
    // A queue may be closed from a thread that did not open it, even with unreceived messages in
    // it.
    EXPECT_EQ(tarn_close(other), 0);
}

// A queue may send to itself, past the kernel's limit, while holding its send records.
TEST(TarnTransfer, QueueSendsToItselfWithRecordsHeld)
{
    test_queue q(rx_addr);
    // More than the socket's send buffer, which also bounds datagrams sent to oneself.
    constexpr uint32_t count = 250;
    std::vector<tarn_msg> records(count);
    // The loop sends 250 * 50000 bytes, 12.5 MB, to the queue's own address before anything is
    // received.
    for (uint32_t n = 0; n < count; ++n) {
        ASSERT_EQ(send_bytes(q, rx_addr, n, pattern(n, 50000).data(), 50000, &records[n]), 0);
        ASSERT_EQ(tarn_msg_type_get(&records[n]), TARN_MSG_SENT);
    }
    // Only the send records are counted. The messages on their way to the same queue, kept aside
    // or not, do not count until they are received.
    EXPECT_EQ(tarn_live_count(q), count);
    for (uint32_t n = 0; n < count; ++n) {
        tarn_msg m;
        ASSERT_EQ(tarn_recv(q, &m, 5000), 0);
        EXPECT_EQ(tarn_msg_type_get(&m), TARN_MSG_DATA);
        EXPECT_EQ(tarn_opc_get(&m), n);
        // Record n and the n-th message received are two separate records of one message, so they
        // share the message id and each needs its own drop.
        EXPECT_EQ(tarn_msg_id_get(&m), tarn_msg_id_get(&records[n]));
        std::vector<unsigned char> want = pattern(n, 50000);
        ASSERT_EQ(std::memcmp(tarn_payload_get(&m), want.data(), 50000), 0);
        EXPECT_EQ(tarn_drop(q, &m), 0);
        // Each round adds one record by receiving and releases two, so the count falls by one a
        // round, from 250 to 0.
        EXPECT_EQ(tarn_drop(q, &records[n]), 0);
    }
    EXPECT_EQ(tarn_live_count(q), 0u);
}

} // namespace
