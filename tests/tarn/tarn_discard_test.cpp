// tarn refusal of datagrams: malformed or forged ones, peers of other users, and passed
// descriptors are discarded and counted, never delivered.
#include "tarn_fixture.h"

namespace {

// Hands raw datagrams to a queue's socket and checks that the receiving side refuses each bad one
// without handing out a message. datagram_make builds a datagram that would be taken, a test
// changes one thing about it or about its sender, and a receive that does not wait then has to
// discard it. The evidence is the queue's running discard count, read after each receive. Every
// test also lets a good message through, so a queue that refused everything would fail too.
constexpr tarn_addr rx_addr{50, 1};
constexpr tarn_addr tx_addr{51, 1};

// A datagram that tarn delivers: header from tx to rx plus len payload bytes.
std::vector<unsigned char> datagram_make(uint32_t len)
{
    // Fields not set below stay zero. That matters for reserved0, since a case below shows that a
    // non-zero value there is enough for refusal.
    tarn_wire_hdr h{};
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.msg_type = TARN_MSG_DATA;
    h.opc_ver = 0x08;
    h.payload_len = len;
    h.opc = 66;
    h.msg_id = 1234;
    h.src_node = tx_addr.node;
    h.src_sap = tx_addr.sap;
    h.dst_node = rx_addr.node;
    h.dst_sap = rx_addr.sap;
    // The header is 64 bytes, so a len of 10 gives 74 bytes, and the last payload byte, index 9,
    // is at offset 73.
    std::vector<unsigned char> d(sizeof h + len, 0xC5);
    std::memcpy(d.data(), &h, sizeof h);
    return d;
}

// The reference points into the vector's own buffer: d must hold a whole header, and a later
// resize or push_back can leave the reference dangling.
tarn_wire_hdr &hdr(std::vector<unsigned char> &d)
{
    return *reinterpret_cast<tarn_wire_hdr *>(d.data());
}

TEST(TarnDiscard, MalformedAndForgedDatagramsAreCountedNotDelivered)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    struct forgery {
        const char *name;
        void (*spoil)(std::vector<unsigned char> &);
    } cases[] = {
        {"empty", [](std::vector<unsigned char> &d) { d.clear(); }},
        {"10 bytes", [](std::vector<unsigned char> &d) { d.resize(10); }},
        {"header less a byte", [](std::vector<unsigned char> &d) { d.resize(63); }},
        {"magic", [](std::vector<unsigned char> &d) { hdr(d).magic ^= 0x100; }},
        {"version 0", [](std::vector<unsigned char> &d) { hdr(d).version = 0; }},
        {"version 2", [](std::vector<unsigned char> &d) { hdr(d).version = 2; }},
        {"reserved byte", [](std::vector<unsigned char> &d) { hdr(d).reserved0 = 1; }},
        {"type 0", [](std::vector<unsigned char> &d) { hdr(d).msg_type = 0; }},
        {"type sent", [](std::vector<unsigned char> &d) { hdr(d).msg_type = TARN_MSG_SENT; }},
        {"type 200", [](std::vector<unsigned char> &d) { hdr(d).msg_type = 200; }},
        {"length one more", [](std::vector<unsigned char> &d) { hdr(d).payload_len += 1; }},
        {"length one less", [](std::vector<unsigned char> &d) { hdr(d).payload_len -= 1; }},
        {"length huge", [](std::vector<unsigned char> &d) { hdr(d).payload_len = 0xFFFFFFFF; }},
        {"datagram longer than the length", [](std::vector<unsigned char> &d) { d.push_back(0); }},
        {"payload over the limit",
         [](std::vector<unsigned char> &d) {
             // Resized before hdr is called, because growing moves the buffer. The length field
             // then agrees with the real size, which leaves the limit as the only thing wrong.
             d.resize(TARN_WIRE_HDR_LEN + TARN_MAX_PAYLOAD + 1);
             hdr(d).payload_len = TARN_MAX_PAYLOAD + 1;
         }},
        {"message id 0", [](std::vector<unsigned char> &d) { hdr(d).msg_id = 0; }},
        {"other destination", [](std::vector<unsigned char> &d) { hdr(d).dst_sap = 9; }},
        {"forged source node", [](std::vector<unsigned char> &d) { hdr(d).src_node = 52; }},
        {"forged source sap", [](std::vector<unsigned char> &d) { hdr(d).src_sap = 2; }},
    };
    // One receiving queue serves all the cases and its discard count is never reset, so the
    // expected value grows by one a case and ends at 19.
    uint32_t count = 0;
    for (const forgery &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> d = datagram_make(10);
        c.spoil(d);
        ASSERT_EQ(tarn_test_send_raw(tx, rx_addr, d.data(), uint32_t(d.size())), 0)
            << "errno " << tarn_errno_get(tx);
        ++count;
        tarn_msg m;
        // No wait is needed, as the datagram is in the socket once the send returns. The refusal
        // itself is not reported: the caller sees an ordinary time-out.
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
        EXPECT_EQ(tarn_discarded_count(rx), count);
        // A refused datagram must not keep a message buffer in use.
        EXPECT_EQ(tarn_live_count(rx), 0u);
    }

    // The unspoilt datagram is delivered as it stands, so each refusal above was for its
    // one spoilt field.
    std::vector<unsigned char> d = datagram_make(10);
    ASSERT_EQ(tarn_test_send_raw(tx, rx_addr, d.data(), uint32_t(d.size())), 0);
    tarn_msg m;
    ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
    EXPECT_EQ(tarn_msg_id_get(&m), 1234u);
    EXPECT_EQ(tarn_opc_get(&m), 66u);
    EXPECT_EQ(tarn_opc_version_get(&m), 0x08);
    EXPECT_EQ(tarn_payload_len_get(&m), 10u);
    EXPECT_EQ(static_cast<unsigned char *>(tarn_payload_get(&m))[9], 0xC5);
    EXPECT_EQ(tarn_drop(rx, &m), 0);
    // Delivering and dropping a good message leaves the discard count where it was.
    EXPECT_EQ(tarn_discarded_count(rx), count);
}

// A refused datagram does not end a waiting receive: the good one behind it is delivered.
TEST(TarnDiscard, ReceiveWaitsPastRefusedDatagrams)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    unsigned char junk[3] = {1, 2, 3};
    // The junk goes first, so one receive call has to get through all five, each shorter than a
    // header, before it reaches the good message.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(tarn_test_send_raw(tx, rx_addr, junk, 3), 0);
    ASSERT_EQ(send_bytes(tx, rx_addr, 1, "ok", 2), 0);
    tarn_msg m;
    ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
    EXPECT_EQ(tarn_payload_len_get(&m), 2u);
    EXPECT_EQ(tarn_discarded_count(rx), 5u);
    tarn_drop(rx, &m);
}

TEST(TarnDiscard, PassedDescriptorsAreClosedAndTheDatagramRefused)
{
    test_queue rx(rx_addr);
    // A socket that poses as the queue at tx_addr, so only the descriptor is wrong.
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un self, dest;
    socklen_t self_len = name_of(tx_addr, self);
    socklen_t dest_len = name_of(rx_addr, dest);
    // The header names tx_addr as its source, so the socket must carry that queue's name or the
    // datagram would count as forged. rx has to be open by now, since that is what creates the
    // directory the name lies in.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&self), self_len), 0);
    int passed[2];
    ASSERT_EQ(pipe(passed), 0);

    std::vector<unsigned char> d = datagram_make(4);
    iovec iov{d.data(), d.size()};
    passed_fds control;
    msghdr mh{};
    mh.msg_name = &dest;
    mh.msg_namelen = dest_len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // The kernel passes duplicates of the two pipe ends; the originals stay open here and are
    // closed at the end.
    control.attach(mh, {passed[0], passed[1]});
    ASSERT_EQ(sendmsg(s, &mh, 0), static_cast<ssize_t>(d.size()));

    // Counted after the send and before the receive: descriptors in transit are not yet in this
    // process's table, so two left open by the receive would show as before + 2.
    int before = open_fd_count();
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
    EXPECT_EQ(tarn_discarded_count(rx), 1u);
    EXPECT_EQ(open_fd_count(), before) << "received descriptors must be closed";

    // The same datagram without descriptors is taken.
    ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&dest), dest_len),
              static_cast<ssize_t>(d.size()));
    ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
    tarn_addr src;
    ASSERT_EQ(tarn_saddr_get(&m, &src), 0);
    EXPECT_EQ(src.node, tx_addr.node);
    tarn_drop(rx, &m);
    close(s);
    // Closing a bound socket leaves its file behind, so it is removed by name.
    unlink(self.sun_path);
    close(passed[0]);
    close(passed[1]);
}

TEST(TarnDiscard, PeersOfOtherUsersAreRefusedUnlessAllowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    test_queue rx(rx_addr);
    ready_signal sent, go;
    pid_t pid = child_start([&] {
        // The group is changed first, because after setuid the child is no longer root and could
        // not change it.
        CHILD_CHECK(setgid(65534) == 0);
        CHILD_CHECK(setuid(65534) == 0);
        tarn_q q;
        CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
        CHILD_CHECK(send_bytes(q, rx_addr, 1, "first", 5) == 0);
        CHILD_CHECK(sent.post());
        CHILD_CHECK(go.wait());
        CHILD_CHECK(send_bytes(q, rx_addr, 2, "second", 6) == 0);
        CHILD_CHECK(sent.post());
        return 0;
    });
    // When the child has posted, its datagrams are already in our socket: the connect
    // that offers it a connection and the message.
    ASSERT_TRUE(sent.wait());
    tarn_msg m;
    EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
    EXPECT_EQ(tarn_discarded_count(rx), 2u);

    // The child is held at go until this is set, so its second message cannot arrive under the old
    // rule. The first was already discarded, and allowing other users does not bring it back: the
    // next receive gives opcode 2.
    ASSERT_EQ(tarn_allow_other_users(rx, 1), 0);
    ASSERT_TRUE(go.post());
    ASSERT_TRUE(sent.wait());
    ASSERT_EQ(tarn_recv(rx, &m, 5000), 0);
    EXPECT_EQ(tarn_opc_get(&m), 2u);
    tarn_drop(rx, &m);
    EXPECT_EQ(child_wait(pid), 0);
}

} // namespace
