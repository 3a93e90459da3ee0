// tarn remote nodes on loopback: two hosts as two processes, each with its node table,
// with CURVE keys and in explicit plain mode.
#include "peer_close.h"
#include "tarn_remote_fixture.h"

#include <algorithm>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr tarn_addr a_addr{1, 100}; // the host of node 1: this test process
constexpr tarn_addr b_addr{2, 200}; // the host of node 2: a forked child

// The tables of the two hosts of a test.
struct hosts {
    std::string a, b;
    int port_a = -1; // node 1's
};

// Node 1 and node 2 on 127.0.0.1, and node 3 (a third host that does not run), each with
// its key pair unless plain. extra: more nodes of both tables.
hosts hosts_make(bool plain, const std::vector<table_node> &extra = {})
{
    const int p1 = free_port();
    const int p2 = free_port();
    if (!plain) {
        EXPECT_NE(keypair_make("n1"), "");
        EXPECT_NE(keypair_make("n2"), "");
        EXPECT_NE(keypair_make("n3"), "");
    }
    std::vector<table_node> nodes = {{1, "127.0.0.1", p1, plain ? "" : "n1.pub"},
                                     {2, "127.0.0.1", p2, plain ? "" : "n2.pub"},
                                     {3, "127.0.0.2", free_port(), plain ? "" : "n3.pub"}};
    nodes.insert(nodes.end(), extra.begin(), extra.end());
    hosts h;
    h.port_a = p1;
    h.a = table_write("a", nodes, plain ? "" : "n1.key", plain);
    h.b = table_write("b", nodes, plain ? "" : "n2.key", plain);
    return h;
}

const char *mode_name(bool plain)
{
    return plain ? "plain" : "curve";
}

class remote : public ::testing::TestWithParam<bool> {
  protected:
    bool plain() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(modes, remote, ::testing::Values(false, true),
                         [](const auto &p) { return std::string(mode_name(p.param)); });

// Sends len pattern bytes of message n in two scatter entries (when there are two bytes).
int send_pattern(tarn_q q, tarn_addr dest, uint32_t n, uint32_t len, uint32_t opc,
                 tarn_msg *rec = nullptr)
{
    std::vector<unsigned char> bytes = pattern(n, len);
    tarn_iovec iov[2] = {{bytes.data(), len / 2}, {bytes.data() + len / 2, len - len / 2}};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.iov = iov;
    attrs.iov_count = 2;
    attrs.sync_event = 0x5E000000u + n;
    attrs.opc_ver = static_cast<uint8_t>(n);
    attrs.ha_seqno_lo = n * 3;
    attrs.ha_seqno_hi = 1;
    tarn_msg scratch;
    int r = tarn_send(q, dest, opc, 0, 0, rec != nullptr ? rec : &scratch, nullptr, &attrs);
    if (r == 0 && rec == nullptr)
        tarn_drop(q, &scratch);
    return r;
}

// True when msg is message n of send_pattern: its bytes, attributes and addresses.
::testing::AssertionResult is_pattern(const tarn_msg &msg, uint32_t n, uint32_t len, uint32_t opc,
                                      tarn_addr from, tarn_addr to)
{
    tarn_addr s{}, d{};
    if (tarn_saddr_get(&msg, &s) != 0 || s.node != from.node || s.sap != from.sap)
        return ::testing::AssertionFailure() << "source " << s.node << ":" << s.sap;
    if (tarn_daddr_get(&msg, &d) != 0 || d.node != to.node || d.sap != to.sap)
        return ::testing::AssertionFailure() << "destination " << d.node << ":" << d.sap;
    if (tarn_msg_type_get(&msg) != TARN_MSG_DATA || tarn_opc_get(&msg) != opc ||
        tarn_opc_version_get(&msg) != static_cast<uint8_t>(n) ||
        tarn_sync_event_get(&msg) != 0x5E000000u + n ||
        tarn_ha_seqno_get(&msg) != static_cast<int64_t>((uint64_t{1} << 32) | (n * 3)))
        return ::testing::AssertionFailure() << "attributes of message " << n;
    if (tarn_payload_len_get(&msg) != len)
        return ::testing::AssertionFailure() << "length " << tarn_payload_len_get(&msg);
    const std::vector<unsigned char> want = pattern(n, len);
    if (len != 0 && std::memcmp(tarn_payload_get(&msg), want.data(), len) != 0)
        return ::testing::AssertionFailure() << "bytes of message " << n;
    const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000000000;
    if (std::llabs(tarn_timestamp_get(&msg) - now) > int64_t{60} * 1000000000)
        return ::testing::AssertionFailure() << "timestamp";
    return ::testing::AssertionSuccess();
}

// The next message of q within timeout_ms; fails the test when none comes.
bool recv_one(tarn_q q, tarn_msg &msg, int timeout_ms = 10000)
{
    int r = tarn_recv(q, &msg, timeout_ms);
    EXPECT_EQ(r, 0) << "errno " << tarn_errno_get(q);
    return r == 0;
}

tarn_remote_counts counts_now()
{
    tarn_remote_counts c{};
    EXPECT_EQ(tarn_remote_counts_get(&c), 0);
    return c;
}

// Payload sizes of the transfer test: the edges, then many small ones.
std::vector<uint32_t> transfer_sizes()
{
    std::vector<uint32_t> v = {1, 0, 1024, 120004, TARN_MAX_PAYLOAD, 2};
    for (int i = 0; i < 2000; ++i)
        v.push_back(1024);
    return v;
}

TEST_P(remote, messages_arrive_whole_in_order_with_their_attributes)
{
    const hosts h = hosts_make(plain());
    const std::vector<uint32_t> sizes = transfer_sizes();
    ready_signal a_ready;
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue q(b_addr);
        CHILD_CHECK(q.get() > 0);
        CHILD_CHECK(a_ready.wait());
        for (uint32_t n = 0; n < sizes.size(); ++n) {
            tarn_msg rec;
            CHILD_CHECK(send_pattern(q, a_addr, n, sizes[n], 0x100 + n, &rec) == 0);
            // The receiver sees the id that the send record reports.
            CHILD_CHECK(tarn_msg_id_get(&rec) == n + 1);
            CHILD_CHECK(tarn_drop(q, &rec) == 0);
        }
        // The close returns once the receiving process confirmed it took everything.
        CHILD_CHECK(tarn_close(q) == 0);
        tarn_remote_counts c{};
        CHILD_CHECK(tarn_remote_counts_get(&c) == 0 && c.unconfirmed == 0);
        return 0;
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    ASSERT_GT(q.get(), 0);
    a_ready.post();
    // The queue's descriptor tells of the first message.
    pollfd p{tarn_fd_get(q), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    for (uint32_t n = 0; n < sizes.size(); ++n) {
        tarn_msg msg;
        if (!recv_one(q, msg))
            break;
        ASSERT_TRUE(is_pattern(msg, n, sizes[n], 0x100 + n, b_addr, a_addr)) << "message " << n;
        EXPECT_EQ(tarn_msg_id_get(&msg), n + 1);
        EXPECT_EQ(tarn_drop(q, &msg), 0);
    }
    EXPECT_EQ(child_wait(b), 0);
    EXPECT_EQ(tarn_live_count(q), 0u);
    EXPECT_EQ(tarn_discarded_count(q), 0u);
    const tarn_remote_counts c = counts_now();
    EXPECT_EQ(c.lost, 0u);
    EXPECT_EQ(c.forged, 0u);
    EXPECT_EQ(c.malformed, 0u);
}

void expect_node2_lost(const tarn_msg &msg);

TEST_P(remote, descriptor_polls_readable_exactly_while_remote_messages_wait)
{
    const hosts h = hosts_make(plain());
    constexpr uint32_t count = 50;
    ready_signal a_ready;
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue q(b_addr);
        CHILD_CHECK(a_ready.wait());
        for (uint32_t n = 0; n < count; ++n)
            CHILD_CHECK(send_pattern(q, a_addr, n, 100, 0x90) == 0);
        // The close returns once all of them are in the receiver's inbox.
        CHILD_CHECK(tarn_close(q) == 0);
        return 0;
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    a_ready.post();
    ASSERT_EQ(child_wait(b), 0);
    pollfd p{tarn_fd_get(q), POLLIN, 0};
    for (uint32_t n = 0; n < count; ++n) {
        ASSERT_EQ(poll(&p, 1, 0), 1) << "before message " << n;
        tarn_msg msg;
        ASSERT_EQ(tarn_recv(q, &msg, 0), 0) << "message " << n;
        EXPECT_TRUE(is_pattern(msg, n, 100, 0x90, b_addr, a_addr));
        EXPECT_EQ(tarn_drop(q, &msg), 0);
    }
    // Then the sender's host ended, which is told; after that nothing waits.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    tarn_msg msg;
    ASSERT_EQ(tarn_recv(q, &msg, 0), 0);
    expect_node2_lost(msg);
    EXPECT_EQ(tarn_drop(q, &msg), 0);
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_P(remote, synchronous_send_response_reject_and_notification_cross_hosts)
{
    const hosts h = hosts_make(plain());
    constexpr uint32_t sync_opc = 0x51;
    ready_signal a_ready;
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue q(b_addr);
        CHILD_CHECK(tarn_options_set(q, sync_opc, TARN_OPT_SYNC) == 0);
        CHILD_CHECK(a_ready.wait());
        tarn_msg reply;
        CHILD_CHECK(send_bytes(q, a_addr, sync_opc, "ping", 4, &reply) == 0);
        CHILD_CHECK(tarn_msg_type_get(&reply) == TARN_MSG_RESPONSE);
        CHILD_CHECK(tarn_payload_len_get(&reply) == 4);
        CHILD_CHECK(std::memcmp(tarn_payload_get(&reply), "pong", 4) == 0);
        CHILD_CHECK(tarn_drop(q, &reply) == 0);
        // The second request is rejected.
        CHILD_CHECK(send_bytes(q, a_addr, sync_opc, "again", 5, &reply) == -1);
        CHILD_CHECK(tarn_errno_get(q) == ECONNREFUSED);
        tarn_msg note;
        CHILD_CHECK(tarn_recv(q, &note, 10000) == 0);
        tarn_addr src{};
        CHILD_CHECK(tarn_saddr_get(&note, &src) == 0 && src.node == a_addr.node &&
                    src.sap == a_addr.sap);
        CHILD_CHECK(tarn_payload_len_get(&note) == 6);
        CHILD_CHECK(std::memcmp(tarn_payload_get(&note), "notice", 6) == 0);
        CHILD_CHECK(tarn_drop(q, &note) == 0);
        return 0;
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    a_ready.post();
    tarn_msg req;
    ASSERT_TRUE(recv_one(q, req));
    EXPECT_NE(tarn_rr_token_get(&req), 0u);
    EXPECT_EQ(send_bytes(q, tarn_addr{TARN_NODE_REPLY, 0}, sync_opc, "pong", 4, nullptr, &req), 0);
    EXPECT_EQ(tarn_drop(q, &req), 0);
    ASSERT_TRUE(recv_one(q, req));
    EXPECT_EQ(tarn_respond_reject(q, 0, 42, &req, nullptr, 0), 0);
    EXPECT_EQ(tarn_drop(q, &req), 0);
    ASSERT_EQ(tarn_notify_peer_set(q, b_addr), 0);
    EXPECT_EQ(send_bytes(q, tarn_addr{TARN_NODE_REPLY, 0}, 0x52, "notice", 6), 0);
    EXPECT_EQ(child_wait(b), 0);
}

// A message that claims to come from node 3 but comes from node 2's host.
std::vector<unsigned char> forged_message()
{
    tarn_wire_hdr hdr{};
    hdr.magic = TARN_WIRE_MAGIC;
    hdr.version = TARN_WIRE_VERSION;
    hdr.msg_type = TARN_MSG_DATA;
    hdr.payload_len = 6;
    hdr.opc = 0x66;
    hdr.msg_id = 9;
    hdr.src_node = 3;
    hdr.src_sap = 300;
    hdr.dst_node = a_addr.node;
    hdr.dst_sap = a_addr.sap;
    std::vector<unsigned char> bytes(sizeof hdr + 6);
    std::memcpy(bytes.data(), &hdr, sizeof hdr);
    std::memcpy(bytes.data() + sizeof hdr, "forged", 6);
    return bytes;
}

TEST_P(remote, message_claiming_another_node_is_discarded_and_counted)
{
    const hosts h = hosts_make(plain());
    ready_signal a_ready;
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue q(b_addr);
        CHILD_CHECK(a_ready.wait());
        const std::vector<unsigned char> forged = forged_message();
        CHILD_CHECK(tarn_test_send_raw(q, a_addr, forged.data(),
                                       static_cast<uint32_t>(forged.size())) == 0);
        CHILD_CHECK(send_pattern(q, a_addr, 1, 100, 0x67) == 0);
        return 0;
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    a_ready.post();
    tarn_msg msg;
    ASSERT_TRUE(recv_one(q, msg));
    // Only the genuine message arrives; the one before it was thrown away.
    EXPECT_TRUE(is_pattern(msg, 1, 100, 0x67, b_addr, a_addr));
    EXPECT_EQ(tarn_drop(q, &msg), 0);
    EXPECT_EQ(tarn_discarded_count(q), 1u);
    const tarn_remote_counts c = counts_now();
    EXPECT_EQ(c.forged, 1u);
    EXPECT_EQ(c.lost, 0u);
    // Nothing more of the sender comes but, whenever it is seen, its end.
    EXPECT_EQ(child_wait(b), 0);
    while (tarn_recv(q, &msg, 0) == 0) {
        expect_node2_lost(msg);
        EXPECT_EQ(tarn_drop(q, &msg), 0);
    }
}

// Sends to a_addr from b_addr with the table at path: a send that must fail within its
// time-out, with EACCES when our key was refused (a peer of another mechanism may instead
// just drop the connection); the child's exit status.
int refused_sender(const std::string &path, bool key_refused)
{
    CHILD_CHECK(tarn_nodes_load(path.c_str()) == 0);
    test_queue q(b_addr);
    // Time for the handshake to be refused on a loaded machine too.
    CHILD_CHECK(tarn_send_timeout_set(q, 5000) == 0);
    CHILD_CHECK(send_pattern(q, a_addr, 1, 10, 0x70) == -1);
    // The peer refused us, and says so: not "not connected".
    const int err = tarn_errno_get(q);
    CHILD_CHECK(err == EACCES || (!key_refused && err == EHOSTUNREACH));
    return 0;
}

// Host A with its table takes nothing from host B with its table, and counts B refused.
void expect_refused(const std::string &a_table, const std::string &b_table, bool key_refused)
{
    ASSERT_EQ(tarn_nodes_load(a_table.c_str()), 0) << tarn_nodes_error();
    // The sender starts before this process has threads of its own.
    pid_t b = child_start([&] { return refused_sender(b_table, key_refused); });
    test_queue q(a_addr);
    EXPECT_EQ(child_wait(b), 0);
    tarn_msg msg;
    EXPECT_EQ(tarn_recv(q, &msg, 200), -1);
    // The receive thread counts the refusal when it answers the handshake, which a loaded
    // machine may get to after the sender gave up.
    for (int i = 0; i < 200 && counts_now().peers_refused == 0; ++i)
        usleep(50 * 1000);
    EXPECT_GE(counts_now().peers_refused, 1u);
}

TEST(remote_keys, peer_whose_key_is_not_in_the_table_is_refused_and_counted)
{
    const hosts h = hosts_make(false);
    // Host B holds a key of its own that host A never heard of, and says it is node 2's.
    ASSERT_NE(keypair_make("stranger"), "");
    std::ifstream t(h.b);
    std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    for (auto [from, to] : {std::pair<std::string, std::string>{"n2.key", "stranger.key"},
                            {"n2.pub", "stranger.pub"}})
        text.replace(text.find(from), from.size(), to);
    const std::string b_table = test_dir() + "/stranger.nodes";
    ASSERT_TRUE(file_put(b_table, text, 0644));
    expect_refused(h.a, b_table, true);
}

TEST(remote_keys, plain_peer_of_a_keyed_host_is_refused_and_counted)
{
    const hosts h = hosts_make(false);
    const std::string b_table = table_write(
        "plain-b", {{1, "127.0.0.1", h.port_a, ""}, {2, "127.0.0.1", free_port(), ""}}, "", true);
    expect_refused(h.a, b_table, false);
}

// Opens n TCP connections to 127.0.0.1:port, a few at a time as the listener takes them;
// their descriptors (-1 for one that failed).
std::vector<int> idle_connections(int port, int n)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fds.push_back(
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 ? fd : -1);
        if (fds.back() < 0 && fd >= 0)
            close(fd);
    }
    return fds;
}

// Connections that never greet are all closed: those past the bound of one source at once,
// the others at the handshake time-out; a genuine peer from the same address, which greets
// at once (or connects again if it was cut), gets its message through meanwhile.
TEST_P(remote, idle_unauthenticated_connections_are_closed_and_a_peer_of_their_address_gets_through)
{
    const hosts h = hosts_make(plain());
    // The sender starts before this process has threads of its own.
    ready_signal a_ready;
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue tx(b_addr);
        CHILD_CHECK(tarn_send_timeout_set(tx, 20000) == 0);
        CHILD_CHECK(a_ready.wait());
        CHILD_CHECK(send_pattern(tx, a_addr, 1, 100, 0x71) == 0);
        return 0;
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    const std::vector<int> idle = idle_connections(h.port_a, 100);
    EXPECT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
    a_ready.post();
    tarn_msg msg;
    ASSERT_TRUE(recv_one(q, msg, 30000));
    EXPECT_TRUE(is_pattern(msg, 1, 100, 0x71, b_addr, a_addr));
    EXPECT_EQ(tarn_drop(q, &msg), 0);
    EXPECT_EQ(child_wait(b), 0);
    // Within a few handshake time-outs: ZeroMQ alone would keep them 30 s.
    EXPECT_EQ(closed_by_peer(idle, 15000), 100);
    for (int fd : idle)
        if (fd >= 0)
            close(fd);
}

TEST(remote_tables, without_keys_only_an_explicit_plain_table_loads)
{
    const int port = free_port();
    struct row {
        const char *name;
        std::vector<table_node> nodes;
        bool secret;
        bool plain;
        int want;
    };
    ASSERT_NE(keypair_make("k1"), "");
    const row rows[] = {
        {"no keys, no plain", {{1, "127.0.0.1", port, ""}}, false, false, -ENOKEY},
        {"keys without a secret", {{1, "127.0.0.1", port, "k1.pub"}}, false, false, -ENOKEY},
        {"a node without a key",
         {{1, "127.0.0.1", port, "k1.pub"}, {2, "127.0.0.1", port, ""}},
         true,
         false,
         -ENOKEY},
        {"plain", {{1, "127.0.0.1", port, ""}}, false, true, 0},
        {"keys", {{1, "127.0.0.1", port, "k1.pub"}}, true, false, 0},
        {"a missing key file", {{1, "127.0.0.1", port, "nowhere.pub"}}, true, false, -ENOENT},
        {"not a key", {{1, "127.0.0.1", port, "k1.nodes"}}, true, false, -EKEYREJECTED},
        {"a bad endpoint", {{1, "127.0.0.1", 0, ""}}, false, true, -EINVAL},
        {"a bad host", {{1, "no-such-host.invalid", port, ""}}, false, true, -EINVAL},
        {"a node twice",
         {{1, "127.0.0.1", port, ""}, {1, "127.0.0.1", port, ""}},
         false,
         true,
         -EINVAL},
    };
    for (const row &r : rows) {
        const std::string path = table_write("k1", r.nodes, r.secret ? "k1.key" : "", r.plain);
        EXPECT_EQ(tarn_nodes_load(path.c_str()), r.want) << r.name;
        if (r.want != 0) {
            EXPECT_NE(std::string(tarn_nodes_error()), "") << r.name;
        }
        if (r.want == -ENOKEY) {
            EXPECT_NE(std::string(tarn_nodes_error()).find("plain"), std::string::npos) << r.name;
        }
    }
    EXPECT_EQ(tarn_nodes_load(nullptr), 0);
}

TEST(remote_tables, bad_table_in_the_environment_fails_the_open)
{
    const std::string path = table_write("env", {{1, "127.0.0.1", free_port(), ""}}, "", false);
    ASSERT_EQ(setenv("TARN_NODES", path.c_str(), 1), 0);
    tarn_q q = 0;
    EXPECT_EQ(tarn_open(tarn_addr{5, 5}, &q), -ENOKEY);
    EXPECT_NE(std::string(tarn_nodes_error()).find("plain"), std::string::npos);
    unsetenv("TARN_NODES");
}

TEST(remote_tables, secret_others_may_read_and_table_or_key_others_may_write_are_refused)
{
    const std::string pub = keypair_make("s");
    ASSERT_NE(pub, "");
    std::ifstream f(test_dir() + "/s.key");
    std::string secret;
    std::getline(f, secret);
    const std::string table =
        table_write("s", {{1, "127.0.0.1", free_port(), "s.pub"}}, "s.key", false);
    const struct {
        mode_t mode;
        int want;
    } rows[] = {{0600, 0},      {0400, 0},      {0640, -EPERM}, {0604, -EPERM},
                {0620, -EPERM}, {0602, -EPERM}, {0660, -EPERM}};
    for (const auto &r : rows) {
        ASSERT_EQ(chmod((test_dir() + "/s.key").c_str(), r.mode), 0);
        EXPECT_EQ(tarn_nodes_load(table.c_str()), r.want) << std::oct << r.mode;
        // The refusal names the file, never what is in it.
        EXPECT_EQ(std::string(tarn_nodes_error()).find(secret), std::string::npos);
        if (r.want != 0) {
            EXPECT_NE(std::string(tarn_nodes_error()).find("s.key"), std::string::npos);
        }
    }
    // Whoever may write the table or a public key could add a peer.
    ASSERT_EQ(chmod((test_dir() + "/s.key").c_str(), 0600), 0);
    for (const std::string file : {"s.pub", "s.nodes"}) {
        for (mode_t mode : {0664, 0646}) {
            ASSERT_EQ(chmod((test_dir() + "/" + file).c_str(), mode), 0);
            EXPECT_EQ(tarn_nodes_load(table.c_str()), -EPERM) << file << " " << std::oct << mode;
        }
        ASSERT_EQ(chmod((test_dir() + "/" + file).c_str(), 0644), 0);
    }
    EXPECT_EQ(tarn_nodes_load(table.c_str()), 0);
    // A link in the secret's place is not followed.
    ASSERT_EQ(chmod((test_dir() + "/s.key").c_str(), 0600), 0);
    ASSERT_EQ(symlink((test_dir() + "/s.key").c_str(), (test_dir() + "/link.key").c_str()), 0);
    const std::string linked =
        table_write("l", {{1, "127.0.0.1", free_port(), "s.pub"}}, "link.key", false);
    EXPECT_LT(tarn_nodes_load(linked.c_str()), 0);
}

// Fails the test unless msg is the notice that node 2 went away.
void expect_node2_lost(const tarn_msg &msg)
{
    EXPECT_EQ(tarn_msg_type_get(&msg), TARN_MSG_PEER_LOST);
    EXPECT_EQ(tarn_reject_reason_get(&msg), TARN_LOST_PEER);
    tarn_addr src{};
    EXPECT_EQ(tarn_saddr_get(&msg, &src), 0);
    EXPECT_EQ(src.node, 2u);
    EXPECT_EQ(src.sap, 0u);
    ASSERT_EQ(tarn_payload_len_get(&msg), sizeof(tarn_peer_lost));
    tarn_peer_lost lost;
    std::memcpy(&lost, tarn_payload_get(&msg), sizeof lost);
    EXPECT_EQ(lost.node, 2u);
    EXPECT_EQ(lost.reason, TARN_LOST_PEER);
}

TEST_P(remote, peer_that_stops_answering_or_is_killed_is_reported_to_the_queues_that_talk_to_it)
{
    ASSERT_EQ(setenv("TARN_HEARTBEAT_MS", "100", 1), 0);
    const hosts h = hosts_make(plain());
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    test_queue bystander(tarn_addr{1, 101});
    // The same node's host, stopped (heartbeats go unanswered) and then, started again,
    // killed (its connections close).
    for (int sig : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(sig == SIGSTOP ? "stopped" : "killed");
        ready_signal b_sent;
        pid_t b = child_start([&] {
            CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
            test_queue qb(b_addr);
            // Its first send waits for the link and the window, which a loaded machine
            // may take seconds to bring up.
            CHILD_CHECK(tarn_send_timeout_set(qb, 20000) == 0);
            const int sent = send_pattern(qb, a_addr, 1, 10, 0x71);
            if (sent != 0)
                std::fprintf(stderr, "send: %d, errno %d\n", sent, tarn_errno_get(qb));
            CHILD_CHECK(sent == 0);
            CHILD_CHECK(b_sent.post());
            pause();
            return 0;
        });
        ASSERT_TRUE(b_sent.wait());
        tarn_msg msg;
        ASSERT_TRUE(recv_one(q, msg));
        EXPECT_TRUE(is_pattern(msg, 1, 10, 0x71, b_addr, a_addr));
        EXPECT_EQ(tarn_drop(q, &msg), 0);
        kill(b, sig);
        ASSERT_TRUE(recv_one(q, msg, 20000));
        expect_node2_lost(msg);
        EXPECT_EQ(tarn_drop(q, &msg), 0);
        kill(b, SIGKILL);
        EXPECT_EQ(child_wait(b), 128 + SIGKILL);
    }
    EXPECT_EQ(tarn_live_count(q), 0u);
    // Once told, a node's end is not told again; a queue that never talked to it is not told.
    tarn_msg msg;
    EXPECT_EQ(tarn_recv(q, &msg, 500), -1);
    EXPECT_EQ(tarn_recv(bystander, &msg, 0), -1);
    EXPECT_EQ(counts_now().peers_lost, 2u);
}

// A queue that only sent to a node (its process never sent back) is told when that
// process is killed, as one that heard from it.
TEST_P(remote, peer_only_sent_to_is_reported_when_killed)
{
    const hosts h = hosts_make(plain());
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    // The peer starts before this process has threads of its own (a child forked beside
    // them may find a lock held for good).
    ready_signal b_ready;
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue qb(b_addr);
        CHILD_CHECK(b_ready.post());
        pause();
        return 0;
    });
    test_queue q(a_addr);
    ASSERT_TRUE(b_ready.wait());
    tarn_send_timeout_set(q, 10000);
    ASSERT_EQ(send_pattern(q, b_addr, 1, 10, 0x72), 0);
    kill(b, SIGKILL);
    EXPECT_EQ(child_wait(b), 128 + SIGKILL);
    tarn_msg msg;
    ASSERT_TRUE(recv_one(q, msg, 20000));
    expect_node2_lost(msg);
    EXPECT_EQ(tarn_drop(q, &msg), 0);
}

// The count of a notice of messages lost from src; -1 when msg is not one.
int64_t lost_count(const tarn_msg &msg, tarn_addr src)
{
    tarn_addr from{};
    tarn_peer_lost lost;
    if (tarn_msg_type_get(&msg) != TARN_MSG_PEER_LOST ||
        tarn_reject_reason_get(&msg) != TARN_LOST_MESSAGES || tarn_saddr_get(&msg, &from) != 0 ||
        from.node != src.node || from.sap != src.sap || tarn_payload_len_get(&msg) != sizeof lost)
        return -1;
    std::memcpy(&lost, tarn_payload_get(&msg), sizeof lost);
    if (lost.reason != TARN_LOST_MESSAGES || lost.node != src.node)
        return -1;
    return static_cast<int64_t>((uint64_t{lost.lost_hi} << 32) | lost.lost_lo);
}

TEST_P(remote, messages_lost_on_the_way_are_reported_with_their_count)
{
    const hosts h = hosts_make(plain());
    ready_signal a_ready;
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue q(b_addr);
        CHILD_CHECK(a_ready.wait());
        // Messages 3, 4 and the last, 7, go missing on the way.
        for (uint32_t n = 1; n <= 7; ++n) {
            if (n == 3 || n == 4 || n == 7)
                CHILD_CHECK(tarn_fault_arm(TARN_FAULT_REMOTE_LOSE, 1, 0, 0) == 0);
            CHILD_CHECK(send_pattern(q, a_addr, n, 50, 0x72) == 0);
        }
        return 0; // the close tells the receiver where the stream ends
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    a_ready.post();
    // What arrives: a message by its number, or (negative) a notice of that many lost,
    // before the message that showed the gap, or after the last one.
    for (int n : {1, 2, -2, 5, 6, -1}) {
        tarn_msg msg;
        ASSERT_TRUE(recv_one(q, msg)) << n;
        if (n > 0)
            EXPECT_TRUE(is_pattern(msg, static_cast<uint32_t>(n), 50, 0x72, b_addr, a_addr));
        else
            EXPECT_EQ(lost_count(msg, b_addr), -n);
        EXPECT_EQ(tarn_drop(q, &msg), 0);
    }
    EXPECT_EQ(child_wait(b), 0);
    EXPECT_EQ(counts_now().lost, 3u);
}

TEST_P(remote, messages_lost_when_a_connection_is_cut_are_all_accounted_for)
{
    // ss -K cuts the sender's connection mid-stream; messages in it are lost, the sender
    // connects again and goes on.
    if (std::system("ss -K dst 127.0.0.2 dport = :1 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ss -K (socket destroy) is not available here";
    const hosts h = hosts_make(plain());
    constexpr uint32_t total = 4000;
    constexpr uint32_t len = 16384;
    ready_signal a_ready;
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue q(b_addr);
        CHILD_CHECK(tarn_send_timeout_set(q, 10000) == 0);
        CHILD_CHECK(a_ready.wait());
        for (uint32_t n = 0; n < total; ++n)
            CHILD_CHECK(send_pattern(q, a_addr, n, len, 0x73) == 0);
        return 0;
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    a_ready.post();
    const std::string cut =
        "ss -K dst 127.0.0.1 dport = :" + std::to_string(h.port_a) + " >/dev/null 2>&1";
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint32_t cuts = 0;
    int64_t last = -1;
    // Every message is either delivered, in order, or counted in a notice.
    for (uint32_t i = 0; i < 3 * total && delivered + lost < total; ++i) {
        tarn_msg msg;
        ASSERT_TRUE(recv_one(q, msg, 20000))
            << delivered << " delivered and " << lost << " lost of " << total;
        if (tarn_msg_type_get(&msg) == TARN_MSG_DATA) {
            // Its number is in its sync event (send_pattern).
            const int64_t num = tarn_sync_event_get(&msg) - 0x5E000000u;
            EXPECT_TRUE(is_pattern(msg, static_cast<uint32_t>(num), len, 0x73, b_addr, a_addr));
            EXPECT_GT(num, last);
            last = num;
            ++delivered;
            // Cut the connection a few times while messages flow.
            if (delivered % 1000 == 500 && cuts < 3) {
                EXPECT_EQ(std::system(cut.c_str()), 0);
                ++cuts;
            }
        } else if (const int64_t k = lost_count(msg, b_addr); k > 0) {
            lost += static_cast<uint64_t>(k);
        }
        EXPECT_EQ(tarn_drop(q, &msg), 0);
    }
    EXPECT_EQ(delivered + lost, total);
    EXPECT_EQ(counts_now().lost, lost);
    EXPECT_EQ(child_wait(b), 0);
    std::printf("%llu delivered, %llu lost after %u cuts\n",
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(lost),
                cuts);
}

bool remote_threads_running()
{
    for (const std::string &n : thread_names()) {
        if (n == "tarn-remote" || n.rfind("ZMQbg", 0) == 0)
            return true;
    }
    return false;
}

// A local message from one queue of this process to another, and back as bytes.
::testing::AssertionResult local_round_trip(tarn_addr from, tarn_addr to)
{
    test_queue tx(from);
    test_queue rx(to);
    if (send_bytes(tx, to, 1, "local", 5) != 0)
        return ::testing::AssertionFailure() << "send: errno " << tarn_errno_get(tx);
    tarn_msg msg;
    if (tarn_recv(rx, &msg, 5000) != 0 || tarn_payload_len_get(&msg) != 5 ||
        std::memcmp(tarn_payload_get(&msg), "local", 5) != 0)
        return ::testing::AssertionFailure() << "receive";
    tarn_drop(rx, &msg);
    return ::testing::AssertionSuccess();
}

TEST(remote_tables, without_a_table_nothing_changes_and_no_thread_starts)
{
    unsetenv("TARN_NODES");
    EXPECT_TRUE(local_round_trip({1, 1}, {2, 2}));
    EXPECT_FALSE(remote_threads_running());
    const tarn_remote_counts c = counts_now();
    EXPECT_EQ(c.peers_refused + c.forged + c.malformed + c.no_queue + c.lost + c.peers_lost, 0u);
}

TEST(remote_tables, queues_on_nodes_the_table_does_not_list_stay_local)
{
    const hosts h = hosts_make(true);
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    EXPECT_TRUE(local_round_trip({7, 1}, {8, 2}));
    EXPECT_FALSE(remote_threads_running());
    // Node 2 is another host's, and a queue on node 7 has no endpoint to be answered at.
    test_queue q(tarn_addr{7, 3});
    EXPECT_EQ(send_bytes(q, b_addr, 1, "x", 1), -1);
    EXPECT_EQ(tarn_errno_get(q), EADDRNOTAVAIL);
    // Opening a queue on a node of the table starts the thread and binds its endpoint.
    test_queue listed(a_addr);
    EXPECT_TRUE(remote_threads_running());
    EXPECT_EQ(tarn_nodes_load(h.a.c_str()), -EBUSY);
}

// The exit status of the tarn tool run with args in the test's directory.
int tool_run(const std::string &args)
{
    const std::string cmd =
        "cd '" + test_dir() + "' && '" TARN_TOOL "' " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string first_line(const std::string &path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

TEST(remote_tool, keygen_writes_a_secret_only_its_owner_reads_and_the_public_key_beside_it)
{
    umask(0);
    ASSERT_EQ(tool_run("keygen host"), 0);
    struct stat key_st, pub_st;
    ASSERT_EQ(stat((test_dir() + "/host.key").c_str(), &key_st), 0);
    ASSERT_EQ(stat((test_dir() + "/host.pub").c_str(), &pub_st), 0);
    EXPECT_EQ(key_st.st_mode & 07777, 0600u);
    EXPECT_EQ(pub_st.st_mode & 07777, 0644u);
    // The public key is the secret's.
    const std::string secret = first_line(test_dir() + "/host.key");
    const std::string pub = first_line(test_dir() + "/host.pub");
    ASSERT_EQ(secret.size(), 40u);
    char derived[41];
    ASSERT_EQ(zmq_curve_public(derived, secret.c_str()), 0);
    EXPECT_EQ(pub, derived);
    // A table made of them loads.
    const std::string table =
        table_write("tool", {{1, "127.0.0.1", free_port(), "host.pub"}}, "host.key", false);
    EXPECT_EQ(tarn_nodes_load(table.c_str()), 0) << tarn_nodes_error();
    // A key pair is never written over, and a bad command line is told.
    EXPECT_EQ(tool_run("keygen host"), 1);
    EXPECT_EQ(first_line(test_dir() + "/host.key"), secret);
    EXPECT_EQ(tool_run("keygen"), 2);
    EXPECT_EQ(tool_run("genkey host2"), 2);
    // Help is printed and writes no key; a name that looks like an option is refused.
    for (const char *args : {"--help", "keygen --help", "keygen -h", "keygen host3 --help"})
        EXPECT_EQ(tool_run(args), 0) << args;
    EXPECT_EQ(tool_run("keygen -x"), 2);
    for (const char *name : {"--help.key", "-h.key", "host3.key", "-x.key"})
        EXPECT_NE(access((test_dir() + "/" + name).c_str(), F_OK), 0) << name;
}

TEST(remote_tables, second_process_on_a_served_node_cannot_open_there_and_keeps_local_traffic)
{
    const hosts h = hosts_make(true);
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr); // this process serves node 1
    pid_t other = child_start([&] {
        // Another process of the same host opens a queue on node 1 too: it would never
        // hear from other hosts, so the open fails, as often as it is tried.
        CHILD_CHECK(tarn_nodes_load(h.a.c_str()) == 0);
        for (uint32_t sap : {102u, 103u}) {
            tarn_q mine = 0;
            CHILD_CHECK(tarn_open(tarn_addr{1, sap}, &mine) == -EADDRINUSE);
        }
        // A queue on a node of no table reaches node 1's queues on this host as before.
        test_queue local(tarn_addr{9, 102});
        CHILD_CHECK(local.get() > 0);
        CHILD_CHECK(send_bytes(local, a_addr, 1, "same host", 9) == 0);
        return 0;
    });
    EXPECT_EQ(child_wait(other), 0);
    tarn_msg msg;
    ASSERT_TRUE(recv_one(q, msg));
    ASSERT_EQ(tarn_payload_len_get(&msg), 9u);
    EXPECT_EQ(std::memcmp(tarn_payload_get(&msg), "same host", 9), 0);
    EXPECT_EQ(tarn_drop(q, &msg), 0);
}

TEST(remote_tables, node_whose_listed_key_is_not_this_hosts_secret_sends_nothing)
{
    ASSERT_NE(keypair_make("mine"), "");
    ASSERT_NE(keypair_make("other"), "");
    // Node 1's key in the table is not the one whose secret this host holds.
    const std::string table = table_write(
        "mismatch",
        {{1, "127.0.0.1", free_port(), "other.pub"}, {2, "127.0.0.1", free_port(), "mine.pub"}},
        "mine.key", false);
    ASSERT_EQ(tarn_nodes_load(table.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    ASSERT_GT(q.get(), 0);
    EXPECT_EQ(send_bytes(q, b_addr, 1, "x", 1), -1);
    EXPECT_EQ(tarn_errno_get(q), EKEYREJECTED);
}

TEST(remote_tables, send_to_a_node_that_is_not_there_fails_within_the_send_timeout)
{
    const hosts h = hosts_make(true);
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    ASSERT_EQ(tarn_send_timeout_set(q, 300), 0);
    EXPECT_EQ(send_bytes(q, tarn_addr{2, 1}, 1, "x", 1), -1);
    EXPECT_EQ(tarn_errno_get(q), EHOSTUNREACH);
    ASSERT_EQ(tarn_send_timeout_set(q, 0), 0);
    EXPECT_EQ(send_bytes(q, tarn_addr{2, 1}, 1, "x", 1), -1);
    EXPECT_EQ(tarn_errno_get(q), EHOSTUNREACH);
}

// In the child on node B: sends len-byte messages with pattern to A, once A is ready, until
// one finds no room within 200 ms, writes how many went to report_fd, then runs then(q).
int fill_until_full(const hosts &h, ready_signal &a_ready, int report_fd, uint32_t len,
                    uint8_t pattern, const std::function<int(test_queue &, uint32_t)> &then)
{
    constexpr uint32_t max_sends = 20000;
    CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
    test_queue q(b_addr);
    CHILD_CHECK(a_ready.wait());
    // The first message waits for the link, which a loaded machine may bring up late; only
    // then may a send that finds no room in time be taken for a full receiver.
    CHILD_CHECK(tarn_send_timeout_set(q, 20000) == 0);
    CHILD_CHECK(send_pattern(q, a_addr, 0, len, pattern) == 0);
    CHILD_CHECK(tarn_send_timeout_set(q, 200) == 0);
    uint32_t sent = 1;
    while (sent < max_sends && send_pattern(q, a_addr, sent, len, pattern) == 0)
        ++sent;
    CHILD_CHECK(sent < max_sends);
    CHILD_CHECK(tarn_errno_get(q) == EAGAIN);
    CHILD_CHECK(write(report_fd, &sent, sizeof sent) == sizeof sent);
    return then(q, sent);
}

// Reads the sender's report of how many went before a send found no room.
bool sent_read(int fd, uint32_t *sent)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 60000) == 1 && read(fd, sent, sizeof *sent) == sizeof *sent && *sent > 0;
}

// Receives messages 0..count-1 of send_pattern from b_addr at q (at to), in order.
::testing::AssertionResult patterns_received(tarn_q q, uint32_t count, uint32_t len, uint32_t opc,
                                             tarn_addr to)
{
    for (uint32_t n = 0; n < count; ++n) {
        tarn_msg msg;
        if (tarn_recv(q, &msg, 20000) != 0)
            return ::testing::AssertionFailure() << "message " << n << " never came";
        ::testing::AssertionResult r = is_pattern(msg, n, len, opc, b_addr, to);
        tarn_drop(q, &msg);
        if (!r)
            return r << " (message " << n << ")";
    }
    return ::testing::AssertionSuccess();
}

// A queue that does not read holds up only what is sent to it: another queue of the same
// process goes on receiving from the same sender, and the full one loses nothing.
TEST_P(remote, queue_that_does_not_read_pauses_only_its_own_senders)
{
    const hosts h = hosts_make(plain());
    constexpr uint32_t len = 65536, others = 20;
    constexpr tarn_addr other_addr{1, 101};
    ready_signal a_ready;
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    pid_t b = child_start([&] {
        return fill_until_full(h, a_ready, counts[1], len, 0x81, [&](test_queue &q, uint32_t) {
            CHILD_CHECK(tarn_send_timeout_set(q, 20000) == 0);
            for (uint32_t n = 0; n < others; ++n)
                CHILD_CHECK(send_pattern(q, other_addr, n, len, 0x82) == 0);
            return 0;
        });
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    test_queue other(other_addr);
    a_ready.post();
    uint32_t sent = 0;
    ASSERT_TRUE(sent_read(counts[0], &sent));
    // The full queue is not read until the other one has everything.
    EXPECT_TRUE(patterns_received(other, others, len, 0x82, other_addr));
    EXPECT_TRUE(patterns_received(q, sent, len, 0x81, a_addr));
    EXPECT_EQ(child_wait(b), 0);
    EXPECT_EQ(counts_now().lost, 0u);
    close(counts[0]);
    close(counts[1]);
}

TEST_P(remote, full_receiver_makes_sends_wait_and_fail_with_eagain_and_nothing_is_lost)
{
    const hosts h = hosts_make(plain());
    constexpr uint32_t len = 65536;
    ready_signal a_ready;
    ready_signal b_full;
    // The sender's report: how many went before a send found no room.
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    pid_t b = child_start([&] {
        return fill_until_full(h, a_ready, counts[1], len, 0x80, [&](test_queue &q, uint32_t sent) {
            // Room again once the receiver reads: the next send goes.
            CHILD_CHECK(tarn_send_timeout_set(q, 20000) == 0);
            CHILD_CHECK(send_pattern(q, a_addr, sent, len, 0x80) == 0);
            return 0;
        });
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    a_ready.post();
    uint32_t sent = 0;
    ASSERT_TRUE(sent_read(counts[0], &sent));
    // Every message sent arrives, in order, and the one refused for room is sent again
    // under its own number: no gap is reported.
    EXPECT_TRUE(patterns_received(q, sent + 1, len, 0x80, a_addr));
    EXPECT_EQ(child_wait(b), 0);
    EXPECT_EQ(counts_now().lost, 0u);
    close(counts[0]);
    close(counts[1]);
}

TEST_P(remote, receiver_that_stops_reading_past_its_heartbeats_has_each_send_delivered_or_told_lost)
{
    // Heartbeats time out after 300 ms; the receiver reads nothing for several times that
    // while its sender keeps trying with a short time-out. Its connection may be dropped
    // meanwhile: every message whose send succeeded is then delivered or counted lost.
    ASSERT_EQ(setenv("TARN_HEARTBEAT_MS", "100", 1), 0);
    const hosts h = hosts_make(plain());
    constexpr uint32_t len = 16384;
    constexpr uint32_t attempts = 4000;
    constexpr uint32_t stalled_after = 8; // failed sends before the receiver reads again
    constexpr uint32_t last_opc = 0x75;
    ready_signal a_ready;
    ready_signal b_stalled;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t b = child_start([&] {
        CHILD_CHECK(tarn_nodes_load(h.b.c_str()) == 0);
        test_queue q(b_addr);
        CHILD_CHECK(tarn_send_timeout_set(q, 100) == 0);
        CHILD_CHECK(a_ready.wait());
        // Each attempt's number is its message's; the failed ones go on the pipe.
        std::vector<uint32_t> failed;
        uint32_t ok = 0;
        for (uint32_t n = 0; n < attempts; ++n) {
            if (send_pattern(q, a_addr, n, len, 0x74) == 0) {
                ++ok;
                continue;
            }
            CHILD_CHECK(tarn_errno_get(q) == EAGAIN || tarn_errno_get(q) == EHOSTUNREACH);
            failed.push_back(n);
            if (failed.size() == stalled_after) {
                CHILD_CHECK(b_stalled.post());
                CHILD_CHECK(tarn_send_timeout_set(q, 20000) == 0);
            }
        }
        CHILD_CHECK(failed.size() >= stalled_after);
        CHILD_CHECK(send_pattern(q, a_addr, attempts, 0, last_opc) == 0);
        const uint32_t nfailed = static_cast<uint32_t>(failed.size());
        CHILD_CHECK(write(report[1], &ok, sizeof ok) == sizeof ok);
        CHILD_CHECK(write(report[1], &nfailed, sizeof nfailed) == sizeof nfailed);
        const ssize_t bytes = static_cast<ssize_t>(nfailed * sizeof(uint32_t));
        CHILD_CHECK(write(report[1], failed.data(), static_cast<size_t>(bytes)) == bytes);
        return 0;
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    a_ready.post();
    ASSERT_TRUE(b_stalled.wait(120000));
    std::vector<uint32_t> delivered;
    uint64_t lost = 0;
    bool last = false;
    for (uint32_t i = 0; i < 3 * attempts && !last; ++i) {
        tarn_msg msg;
        ASSERT_TRUE(recv_one(q, msg, 30000)) << delivered.size() << " delivered";
        if (tarn_msg_type_get(&msg) == TARN_MSG_DATA && tarn_opc_get(&msg) == last_opc) {
            last = true;
        } else if (tarn_msg_type_get(&msg) == TARN_MSG_DATA) {
            const uint32_t num = tarn_sync_event_get(&msg) - 0x5E000000u;
            EXPECT_TRUE(is_pattern(msg, num, len, 0x74, b_addr, a_addr));
            EXPECT_TRUE(delivered.empty() || num > delivered.back()) << "message " << num;
            delivered.push_back(num);
        } else if (const int64_t k = lost_count(msg, b_addr); k > 0) {
            lost += static_cast<uint64_t>(k);
        }
        EXPECT_EQ(tarn_drop(q, &msg), 0);
    }
    EXPECT_TRUE(last);
    EXPECT_EQ(child_wait(b), 0);
    uint32_t ok = 0;
    uint32_t nfailed = 0;
    ASSERT_EQ(read(report[0], &ok, sizeof ok), static_cast<ssize_t>(sizeof ok));
    ASSERT_EQ(read(report[0], &nfailed, sizeof nfailed), static_cast<ssize_t>(sizeof nfailed));
    std::vector<uint32_t> failed(nfailed);
    const ssize_t bytes = static_cast<ssize_t>(nfailed * sizeof(uint32_t));
    ASSERT_EQ(read(report[0], failed.data(), static_cast<size_t>(bytes)), bytes);
    close(report[0]);
    close(report[1]);
    std::printf("%u sent, %u failed, %zu delivered, %llu reported lost\n", ok, nfailed,
                delivered.size(), static_cast<unsigned long long>(lost));
    // What was sent arrived or was told lost; a failed send is neither.
    EXPECT_EQ(delivered.size() + lost, ok);
    EXPECT_EQ(counts_now().lost, lost);
    for (uint32_t n : failed)
        EXPECT_FALSE(std::binary_search(delivered.begin(), delivered.end(), n)) << n;
}

// A sender killed while the receiver's inbox is full: its last messages still wait in the
// receiver's sockets when its end is seen, and come before the notice of that end. (What
// the killed process had queued and not yet written is gone with it.)
TEST_P(remote, end_of_a_killed_sender_comes_after_its_last_messages_when_the_inbox_was_full)
{
    ASSERT_EQ(setenv("TARN_HEARTBEAT_MS", "100", 1), 0);
    const hosts h = hosts_make(plain());
    constexpr uint32_t len = 65536;
    ready_signal a_ready;
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    pid_t b = child_start([&] {
        return fill_until_full(h, a_ready, counts[1], len, 0x90, [](test_queue &, uint32_t) {
            pause();
            return 0;
        });
    });
    ASSERT_EQ(tarn_nodes_load(h.a.c_str()), 0) << tarn_nodes_error();
    test_queue q(a_addr);
    a_ready.post();
    uint32_t sent = 0;
    pollfd p{counts[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_EQ(read(counts[0], &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    ASSERT_GT(sent, 0u);
    kill(b, SIGKILL);
    EXPECT_EQ(child_wait(b), 128 + SIGKILL);
    // Time for the receiver to see the end while its inbox is still full.
    usleep(500 * 1000);
    uint32_t n = 0;
    tarn_msg msg;
    for (; n <= sent; ++n) {
        ASSERT_TRUE(recv_one(q, msg, 20000)) << "message " << n;
        if (tarn_msg_type_get(&msg) == TARN_MSG_PEER_LOST)
            break;
        ASSERT_TRUE(is_pattern(msg, n, len, 0x90, b_addr, a_addr)) << "message " << n;
        EXPECT_EQ(tarn_drop(q, &msg), 0);
    }
    // More than a full inbox arrived: the end was seen with messages still in the sockets.
    EXPECT_GT(n, 0u);
    expect_node2_lost(msg);
    EXPECT_EQ(tarn_drop(q, &msg), 0);
    EXPECT_EQ(tarn_recv(q, &msg, 1000), -1) << "a message after the end of its sender";
    close(counts[0]);
    close(counts[1]);
}

} // namespace
