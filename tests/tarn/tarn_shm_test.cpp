// tarn shared memory: payloads that go by a connection's pool arrive intact and are held
// as long as their records, whichever side dies; the pool stays within its bound; forged
// references and segments are discarded and counted; and descriptors and mappings come
// back to where they started.
#include "tarn_fixture.h"

#include <algorithm>

#include <sys/mman.h>

#include <fcntl.h>

namespace {

constexpr tarn_addr rx_addr{70, 1};
constexpr tarn_addr tx_addr{71, 1};
constexpr uint32_t big = 100000; // held in its slot, not copied out
constexpr size_t seg_bytes = size_t{TARN_SHM_SLOT_BYTES} * TARN_SHM_SEGMENT_SLOTS;

constexpr tarn_addr rx2_addr{rx_addr.node, 2};

int send_n(tarn_q q, uint32_t n, uint32_t len, tarn_addr to = rx_addr)
{
    std::vector<unsigned char> data = pattern(n, len);
    return send_bytes(q, to, n, data.data(), len);
}

// Sends count messages of len bytes from tx to rx (both of this thread) and holds them in
// *held: the first two are received as they are sent, so that the connection and its
// pool are set up before the rest go.
void transfer_held(tarn_q tx, tarn_q rx, uint32_t count, uint32_t len, std::vector<tarn_msg> *held,
                   tarn_addr to = rx_addr)
{
    held->resize(count);
    for (uint32_t n = 0; n < count; ++n) {
        ASSERT_EQ(send_n(tx, n, len, to), 0) << n;
        if (n < 2) {
            ASSERT_EQ(tarn_recv(rx, &(*held)[n], 5000), 0) << n;
        }
    }
    for (uint32_t n = 2; n < count; ++n)
        ASSERT_EQ(tarn_recv(rx, &(*held)[n], 5000), 0) << n;
    for (uint32_t n = 0; n < count; ++n)
        ASSERT_EQ(check((*held)[n], n, len), "");
}

// The receiver of a killed sender still reads the payloads it holds, which keep the pool
// mapped until they are released; then nothing of it is left.
TEST(TarnShm, HeldPayloadsOutliveAKilledSender)
{
    env_var on("TARN_SHM", "1");
    constexpr uint32_t count = 24;
    const int fds = open_fd_count();
    const uint64_t mapped = pool_mapped();
    {
        test_queue rx(rx_addr);
        ready_signal step, done;
        pid_t pid = child_start([&] {
            tarn_q q;
            CHILD_CHECK(tarn_open(tx_addr, &q) == 0);
            for (uint32_t n = 0; n < count; ++n) {
                CHILD_CHECK(send_n(q, n, big) == 0);
                if (n < 2)
                    CHILD_CHECK(step.wait());
            }
            CHILD_CHECK(done.post());
            pause();
            return 0;
        });
        std::vector<tarn_msg> held(count);
        for (uint32_t n = 0; n < count; ++n) {
            ASSERT_EQ(tarn_recv(rx, &held[n], 20000), 0) << n;
            if (n < 2) {
                ASSERT_TRUE(step.post());
            }
        }
        ASSERT_TRUE(done.wait());
        EXPECT_GT(pool_mapped(), mapped);
        // What a held payload pins is counted: at least its slot.
        EXPECT_GE(tarn_msg_footprint_get(&held[2]), TARN_SHM_SLOT_BYTES);
        kill(pid, SIGKILL);
        EXPECT_EQ(child_wait(pid), 128 + SIGKILL);

        // The receive finds the connection's end and nothing else.
        tarn_msg m;
        EXPECT_EQ(tarn_recv(rx, &m, 100), -1);
        EXPECT_EQ(tarn_errno_get(rx), ETIMEDOUT);
        EXPECT_GT(pool_mapped(), mapped);
        for (uint32_t n = 0; n < count; ++n)
            EXPECT_EQ(check(held[n], n, big), "");
        for (tarn_msg &h : held)
            ASSERT_EQ(tarn_drop(rx, &h), 0);
        EXPECT_EQ(pool_mapped(), mapped);
        EXPECT_EQ(tarn_live_count(rx), 0u);
        EXPECT_EQ(tarn_discarded_count(rx), 0u);
    }
    EXPECT_EQ(open_fd_count(), fds);
}

// A forked child that closes the receiving queue it inherited gives none of its parent's
// slots back: the parent's held payloads are not overwritten by the messages after them.
TEST(TarnShm, ChildClosingAnInheritedQueueLeavesItsParentsSlotsHeld)
{
    env_var on("TARN_SHM", "1");
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    std::vector<tarn_msg> held;
    transfer_held(tx, rx, 3, big, &held);
    pid_t pid = child_start([&] {
        CHILD_CHECK(tarn_close(rx) == 0);
        return 0;
    });
    ASSERT_EQ(child_wait(pid), 0);
    // Held too, the messages after them take every other slot of the pool, and then the
    // sender looks for slots given back.
    constexpr uint32_t more = 2 * TARN_SHM_SEGMENT_SLOTS;
    held.resize(3 + more);
    for (uint32_t n = 3; n < 3 + more; ++n) {
        ASSERT_EQ(send_n(tx, n, big), 0);
        ASSERT_EQ(tarn_recv(rx, &held[n], 5000), 0);
    }
    for (uint32_t n = 0; n < 3 + more; ++n)
        EXPECT_EQ(check(held[n], n, big), "");
    for (tarn_msg &h : held)
        ASSERT_EQ(tarn_drop(rx, &h), 0);
}

// A sender whose receiver died holding its slots finds out on its next send, gives the
// pool up, and reaches the next receiver at the address with a new one.
TEST(TarnShm, SenderOfAKilledReceiverStartsOver)
{
    env_var on("TARN_SHM", "1");
    constexpr uint32_t count = 24;
    const uint64_t mapped = pool_mapped();
    test_queue tx(tx_addr);
    ready_signal step, held;
    const int fds = open_fd_count();
    pid_t pid = child_start([&] {
        tarn_q q;
        CHILD_CHECK(tarn_open(rx_addr, &q) == 0);
        CHILD_CHECK(step.post());
        std::vector<tarn_msg> m(count);
        for (uint32_t n = 0; n < count; ++n) {
            CHILD_CHECK(tarn_recv(q, &m[n], 20000) == 0);
            CHILD_CHECK(check(m[n], n, big).empty());
            if (n < 2)
                CHILD_CHECK(step.post());
        }
        CHILD_CHECK(held.post());
        pause();
        return 0;
    });
    ASSERT_TRUE(step.wait());
    for (uint32_t n = 0; n < count; ++n) {
        ASSERT_EQ(send_n(tx, n, big), 0) << n;
        if (n < 2) {
            ASSERT_TRUE(step.wait());
        }
    }
    ASSERT_TRUE(held.wait());
    EXPECT_GT(pool_mapped(), mapped);
    kill(pid, SIGKILL);
    EXPECT_EQ(child_wait(pid), 128 + SIGKILL);

    EXPECT_EQ(send_n(tx, 0, big), -1);
    EXPECT_EQ(tarn_errno_get(tx), ECONNREFUSED);
    EXPECT_EQ(pool_mapped(), mapped);
    EXPECT_EQ(open_fd_count(), fds);

    {
        test_queue rx(rx_addr);
        std::vector<tarn_msg> again;
        transfer_held(tx, rx, count, big, &again);
        EXPECT_GT(pool_mapped(), mapped);
        for (tarn_msg &h : again)
            ASSERT_EQ(tarn_drop(rx, &h), 0);
    }
    // The receiver's end is found on the next send.
    EXPECT_EQ(send_n(tx, 0, big), -1);
    EXPECT_EQ(pool_mapped(), mapped);
    EXPECT_EQ(open_fd_count(), fds);
}

// Messages beyond what the pool holds go inline: a receiver holding more than its
// sender's pool still gets them all, and the pool never passes its bound.
TEST(TarnShm, PoolStaysWithinItsBoundAndWhatIsBeyondStillArrives)
{
    env_var on("TARN_SHM", "1");
    constexpr uint32_t count = 40; // more than one segment's slots
    const uint64_t mapped = pool_mapped();
    const uint64_t ring = TARN_SHM_RING_BYTES;
    struct bound_case {
        uint64_t bytes;
        uint64_t most; // mapped by both sides together
    };
    const bound_case cases[] = {
        {0, 0},
        {seg_bytes + 4096, 2 * (seg_bytes + ring)}, // rounded down to whole segments
        {3 * seg_bytes, 2 * (3 * seg_bytes + ring)},
    };
    for (const bound_case &c : cases) {
        test_queue rx(rx_addr);
        test_queue tx(tx_addr);
        ASSERT_EQ(tarn_shm_pool_set(tx, c.bytes), 0);
        std::vector<tarn_msg> held;
        transfer_held(tx, rx, count, big, &held);
        EXPECT_LE(pool_mapped() - mapped, c.most) << c.bytes;
        if (c.bytes != 0) {
            EXPECT_GT(pool_mapped(), mapped) << c.bytes;
        }
        for (tarn_msg &h : held)
            ASSERT_EQ(tarn_drop(rx, &h), 0);
    }
    EXPECT_EQ(pool_mapped(), mapped);

    test_queue q(tx_addr);
    EXPECT_EQ(tarn_shm_pool_set(q, (uint64_t{1} << 30) + 1), -1);
    EXPECT_EQ(tarn_errno_get(q), EINVAL);
    EXPECT_EQ(tarn_shm_pool_set(0, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

// A slot given back is the next one lent, before slots that were never lent: a stream of
// messages then keeps writing the same few slots, which stay in the caches and leave the
// rest of the pool untouched.
TEST(TarnShm, TheSlotGivenBackLastIsLentNext)
{
    env_var on("TARN_SHM", "1");
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    std::vector<tarn_msg> held;
    transfer_held(tx, rx, 4, big, &held);
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        tarn_msg &last = held.back();
        const void *slot = tarn_payload_get(&last);
        ASSERT_EQ(tarn_drop(rx, &last), 0);
        const auto n = static_cast<uint32_t>(held.size() + round);
        ASSERT_EQ(send_n(tx, n, big), 0);
        ASSERT_EQ(tarn_recv(rx, &last, 5000), 0);
        ASSERT_EQ(check(last, n, big), "");
        EXPECT_EQ(tarn_payload_get(&last), slot);
    }
    for (tarn_msg &h : held)
        ASSERT_EQ(tarn_drop(rx, &h), 0);
}

// A queue maps at most so much of pools, its senders' and its own: a receiver refuses the
// segments of a sender past it, and a sender makes no pool past it; their messages go
// inline and all arrive.
TEST(TarnShm, MappedBoundsHoldForManyConnections)
{
    env_var on("TARN_SHM", "1");
    const uint64_t bound = seg_bytes + TARN_SHM_RING_BYTES; // one pool of one segment
    struct bound_case {
        const char *bounded; // "rx": two senders to one receiver; "tx": one to two
        uint64_t received;   // bytes of segments mapped read-only
    };
    const bound_case cases[] = {{"", 2 * seg_bytes}, {"rx", seg_bytes}, {"tx", seg_bytes}};
    const uint64_t mapped = pool_mapped();
    for (const bound_case &c : cases) {
        const bool one_rx = std::strcmp(c.bounded, "tx") != 0;
        test_queue rx(rx_addr);
        test_queue rx2(rx2_addr);
        test_queue tx(tx_addr);
        test_queue tx2(tarn_addr{tx_addr.node, 2});
        if (std::strcmp(c.bounded, "rx") == 0) {
            ASSERT_EQ(tarn_test_shm_mapped_max_set(rx, bound), 0);
        }
        if (std::strcmp(c.bounded, "tx") == 0) {
            ASSERT_EQ(tarn_test_shm_mapped_max_set(tx, bound), 0);
        }
        std::vector<tarn_msg> a, b;
        // Fewer messages than a segment has slots: no pool grows.
        transfer_held(tx, rx, 12, big, &a);
        if (one_rx) {
            transfer_held(tx2, rx, 12, big, &b);
        } else {
            transfer_held(tx, rx2, 12, big, &b, rx2_addr);
        }
        EXPECT_EQ(pool_mapped("memfd:tarn-pool", "r--s"), c.received) << c.bounded;
        for (tarn_msg &h : a)
            ASSERT_EQ(tarn_drop(rx, &h), 0);
        for (tarn_msg &h : b)
            ASSERT_EQ(tarn_drop(one_rx ? rx : rx2, &h), 0);
    }
    EXPECT_EQ(pool_mapped(), mapped);
    EXPECT_EQ(tarn_test_shm_mapped_max_set(0, 0), -1);
}

// TARN_SHM forces the path off or on for every size; by default it takes large payloads
// only; TARN_SHM_POOL_BYTES=0 leaves connections without a pool.
TEST(TarnShm, EnvironmentChoosesWhichPayloadsGoByThePool)
{
    struct env_case {
        const char *shm;
        const char *pool_bytes;
        uint32_t len;
        bool pooled;
    };
    const env_case cases[] = {
        {"0", nullptr, big, false},    {"1", nullptr, 100, true}, {nullptr, nullptr, 1000, false},
        {nullptr, nullptr, big, true}, {"1", "0", big, false},    {"1", "4194304", big, true},
        {"yes", nullptr, 1000, false},
    };
    const uint64_t mapped = pool_mapped();
    for (const env_case &c : cases) {
        std::string what = std::string("TARN_SHM=") + (c.shm ? c.shm : "(unset)") +
                           " TARN_SHM_POOL_BYTES=" + (c.pool_bytes ? c.pool_bytes : "(unset)") +
                           " len " + std::to_string(c.len);
        env_var shm("TARN_SHM", c.shm);
        env_var pool("TARN_SHM_POOL_BYTES", c.pool_bytes);
        test_queue rx(rx_addr);
        test_queue tx(tx_addr);
        std::vector<tarn_msg> held;
        transfer_held(tx, rx, 4, c.len, &held);
        EXPECT_EQ(pool_mapped() > mapped, c.pooled) << what;
        for (tarn_msg &h : held)
            ASSERT_EQ(tarn_drop(rx, &h), 0);
    }
    EXPECT_EQ(pool_mapped(), mapped);
}

// A sealed memfd of bytes, or -1.
int sealed_memfd(size_t bytes, int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)
{
    int fd = memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && (ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
                    (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A message from src to rx_addr as it travels: a header (type, reserved byte, payload
// length) and the body.
std::vector<unsigned char> wire(tarn_addr src, uint8_t type, uint8_t reserved0,
                                uint32_t payload_len, const void *body, size_t body_len)
{
    tarn_wire_hdr h = wire_header(src, rx_addr, type, payload_len);
    h.reserved0 = reserved0;
    h.opc = 9;
    std::vector<unsigned char> d(sizeof h + body_len);
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + sizeof h, body, body_len);
    return d;
}

std::vector<unsigned char> segment(tarn_addr src, uint32_t index)
{
    tarn_wire_segment s{index, TARN_SHM_SLOT_BYTES, TARN_SHM_SEGMENT_SLOTS, TARN_SHM_RING_SLOTS};
    return wire(src, TARN_WIRE_SEGMENT, 0, sizeof s, &s, sizeof s);
}

std::vector<unsigned char> ref(tarn_addr src, uint32_t slot, uint32_t offset, uint32_t len,
                               uint32_t payload_len)
{
    tarn_wire_shm_ref r{slot, offset, len};
    return wire(src, TARN_MSG_DATA, TARN_WIRE_SHM_REF, payload_len, &r, sizeof r);
}

bool send_on(int fd, const std::vector<unsigned char> &bytes, const std::vector<int> &fds = {})
{
    iovec iov{const_cast<unsigned char *>(bytes.data()), bytes.size()};
    passed_fds passed;
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    passed.attach(mh, fds);
    return sendmsg(fd, &mh, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A sender that forges what it sends on its connection: every reference that does not fit
// the receiver's own record of the pool, and every segment that is out of order, not a
// sealed memfd of the right size, or passed with the wrong descriptors, is discarded and
// counted; the connection goes on, and released slots come back through the ring.
TEST(TarnShm, ForgedReferencesAndSegmentsAreDiscardedAndCounted)
{
    const int fds = open_fd_count();
    {
        test_queue rx(rx_addr);
        raw_sender tx(tx_addr, rx_addr);
        ASSERT_TRUE(tx.ok());
        const int c = tx.connect_to(rx);
        ASSERT_GE(c, 0);
        const int seg = sealed_memfd(seg_bytes);
        const int ring_fd = sealed_memfd(TARN_SHM_RING_BYTES);
        ASSERT_GE(seg, 0);
        ASSERT_GE(ring_fd, 0);
        void *pool = mmap(nullptr, seg_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, seg, 0);
        void *ring = mmap(nullptr, TARN_SHM_RING_BYTES, PROT_READ, MAP_SHARED, ring_fd, 0);
        ASSERT_NE(pool, MAP_FAILED);
        ASSERT_NE(ring, MAP_FAILED);
        auto *slots = static_cast<unsigned char *>(pool);
        const auto *words = static_cast<const volatile uint32_t *>(ring);
        ASSERT_TRUE(send_on(c, segment(tx_addr, 0), {seg, ring_fd}));
        close(seg);
        close(ring_fd);

        // A good reference, held while the forgeries come.
        const std::vector<unsigned char> want = pattern(9, big);
        std::memcpy(slots + 100, want.data(), want.size());
        ASSERT_TRUE(send_on(c, ref(tx_addr, 0, 100, big, big)));
        tarn_msg first;
        ASSERT_EQ(tarn_recv(rx, &first, 5000), 0);
        ASSERT_EQ(tarn_payload_len_get(&first), big);
        EXPECT_EQ(std::memcmp(tarn_payload_get(&first), want.data(), big), 0);
        EXPECT_EQ(words[128 / 4], 1u) << "the segment is mapped";

        constexpr uint32_t slot = TARN_SHM_SLOT_BYTES;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        struct forged {
            const char *what;
            std::vector<unsigned char> bytes;
            std::vector<int> fds;
        };
        const forged cases[] = {
            {"slot past the pool", ref(tx_addr, TARN_SHM_SEGMENT_SLOTS, 0, 10, 10), {}},
            {"slot far past the pool", ref(tx_addr, 0xFFFFFFFFu, 0, 10, 10), {}},
            {"offset past the slot", ref(tx_addr, 1, slot + 1, 1, 1), {}},
            {"length past the slot", ref(tx_addr, 1, slot - 10, 11, 11), {}},
            {"longer than a slot", ref(tx_addr, 1, 0, slot + 1, slot + 1), {}},
            {"length other than the header's", ref(tx_addr, 1, 0, 10, 11), {}},
            {"empty", ref(tx_addr, 1, 0, 0, 0), {}},
            {"a slot held already", ref(tx_addr, 0, 0, 10, 10), {}},
            {"another source", ref(tarn_addr{72, 1}, 1, 0, 10, 10), {}},
            {"segment out of order", segment(tx_addr, 2), {sealed_memfd(seg_bytes)}},
            {"segment without seals", segment(tx_addr, 1), {sealed_memfd(seg_bytes, 0)}},
            {"segment that may shrink",
             segment(tx_addr, 1),
             {sealed_memfd(seg_bytes, F_SEAL_GROW | F_SEAL_SEAL)}},
            {"segment of another size", segment(tx_addr, 1), {sealed_memfd(seg_bytes / 2)}},
            {"segment that is no memfd", segment(tx_addr, 1), {p[0]}},
            {"segment without a descriptor", segment(tx_addr, 1), {}},
            {"segment with a ring again",
             segment(tx_addr, 1),
             {sealed_memfd(seg_bytes), sealed_memfd(TARN_SHM_RING_BYTES)}},
            {"segment with three descriptors",
             segment(tx_addr, 1),
             {sealed_memfd(seg_bytes), p[1], p[0]}},
            {"a descriptor with a message",
             wire(tx_addr, TARN_MSG_DATA, 0, 4, "abcd", 4),
             {sealed_memfd(seg_bytes)}},
        };
        uint32_t discarded = tarn_discarded_count(rx);
        for (const forged &f : cases) {
            ASSERT_TRUE(send_on(c, f.bytes, f.fds)) << f.what;
            for (int fd : f.fds)
                if (fd != p[0] && fd != p[1])
                    close(fd);
            tarn_msg m;
            EXPECT_EQ(tarn_recv(rx, &m, 0), -1) << f.what;
            EXPECT_EQ(tarn_discarded_count(rx), ++discarded) << f.what;
        }
        close(p[0]);
        close(p[1]);
        EXPECT_EQ(words[128 / 4], 1u) << "no forged segment was mapped";

        // The connection goes on, and so does the pool: a second segment and a reference
        // into it, of a payload small enough to be copied out.
        const int seg2 = sealed_memfd(seg_bytes);
        ASSERT_TRUE(send_on(c, segment(tx_addr, 1), {seg2}));
        void *pool2 = mmap(nullptr, seg_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, seg2, 0);
        close(seg2);
        ASSERT_NE(pool2, MAP_FAILED);
        const std::vector<unsigned char> small = pattern(10, 3000);
        std::memcpy(static_cast<unsigned char *>(pool2) + slot, small.data(), small.size());
        ASSERT_TRUE(send_on(c, ref(tx_addr, TARN_SHM_SEGMENT_SLOTS + 1, 0, 3000, 3000)));
        tarn_msg second;
        ASSERT_EQ(tarn_recv(rx, &second, 5000), 0);
        EXPECT_EQ(std::memcmp(tarn_payload_get(&second), small.data(), 3000), 0);
        EXPECT_EQ(words[128 / 4], 2u);
        EXPECT_EQ(tarn_discarded_count(rx), discarded);

        // The copied one's slot came back at once, the held one's on its release.
        EXPECT_EQ(words[0], 1u);
        EXPECT_EQ(words[192 / 4], 2u) << "references received";
        EXPECT_EQ(words[256 / 4], TARN_SHM_SEGMENT_SLOTS + 1);
        ASSERT_EQ(tarn_drop(rx, &second), 0);
        EXPECT_EQ(words[0], 1u);
        ASSERT_EQ(tarn_drop(rx, &first), 0);
        EXPECT_EQ(words[0], 2u);
        EXPECT_EQ(words[256 / 4 + 1], 0u);
        close(c);
        munmap(pool, seg_bytes);
        munmap(pool2, seg_bytes);
        munmap(ring, TARN_SHM_RING_BYTES);
        // The receiver finds the end of the connection and unmaps the pool.
        tarn_msg m;
        EXPECT_EQ(tarn_recv(rx, &m, 0), -1);
        EXPECT_EQ(pool_mapped("memfd:forged"), 0u);
    }
    EXPECT_EQ(open_fd_count(), fds);
}

// Takes one message from fd within timeout_ms into buf, the descriptors it passes into
// *fds (closed when fds is null); its length, or -1.
ssize_t take(int fd, std::vector<unsigned char> &buf, std::vector<int> *fds)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return -1;
    buf.resize(TARN_WIRE_HDR_LEN + TARN_MAX_PAYLOAD);
    iovec iov{buf.data(), buf.size()};
    union {
        cmsghdr align;
        unsigned char bytes[CMSG_SPACE(4 * sizeof(int))];
    } control{};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.bytes;
    mh.msg_controllen = sizeof control.bytes;
    const ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int d;
            std::memcpy(&d, CMSG_DATA(c) + i * sizeof d, sizeof d);
            if (fds != nullptr)
                fds->push_back(d);
            else
                close(d);
        }
    }
    return n;
}

// The next data message on the connection c, skipping segments (which this receiver never
// maps); the slot of a reference or no_slot for an inline message, "" in *wrong when its
// payload is message n's.
constexpr uint32_t no_slot = 0xFFFFFFFFu;
uint32_t next_data(int c, const unsigned char *seg, uint32_t n, std::string *wrong)
{
    std::vector<unsigned char> buf;
    for (int tries = 0; tries < 16; ++tries) {
        const ssize_t got = take(c, buf, nullptr);
        tarn_wire_hdr h{};
        if (got < static_cast<ssize_t>(sizeof h))
            break;
        std::memcpy(&h, buf.data(), sizeof h);
        // This receiver takes no message ring: its sender stays on the socket.
        if (h.msg_type == TARN_WIRE_SEGMENT || h.msg_type == TARN_WIRE_RING)
            continue;
        const std::vector<unsigned char> want = pattern(n, big);
        if (h.reserved0 != TARN_WIRE_SHM_REF) {
            *wrong = got == TARN_WIRE_HDR_LEN + big &&
                             std::memcmp(buf.data() + sizeof h, want.data(), big) == 0
                         ? ""
                         : "inline message " + std::to_string(n) + " is not whole";
            return no_slot;
        }
        tarn_wire_shm_ref r{};
        std::memcpy(&r, buf.data() + sizeof h, sizeof r);
        const bool in = r.slot < TARN_SHM_SEGMENT_SLOTS && r.len == big &&
                        r.offset <= TARN_SHM_SLOT_BYTES - big;
        *wrong = in && std::memcmp(seg + size_t{r.slot} * TARN_SHM_SLOT_BYTES + r.offset,
                                   want.data(), big) == 0
                     ? ""
                     : "reference " + std::to_string(n) + " is not to its payload in the segment";
        return in ? r.slot : no_slot;
    }
    *wrong = "no message " + std::to_string(n);
    return no_slot;
}

// A receiver that forges what it gives back: slots past the pool, one lent slot given back
// many times, and a count of returns far past the ring. The sender takes back only slots
// it lent, each once, and lends within its pool.
TEST(TarnShm, SenderTrustsNoSlotGivenBack)
{
    env_var on("TARN_SHM", "1");
    const int fds = open_fd_count();
    {
        test_queue tx(tx_addr);
        // The receiver is this socket at rx_addr's name, which takes the connection and
        // reads it itself.
        const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun;
        const socklen_t len = name_of(rx_addr, sun);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sun), len), 0);
        std::vector<unsigned char> buf;
        std::vector<int> passed;
        ASSERT_EQ(send_n(tx, 0, big), 0); // the connect, then the message by datagram
        ASSERT_EQ(take(s, buf, &passed), TARN_WIRE_HDR_LEN);
        ASSERT_EQ(passed.size(), 1u);
        const int c = passed[0];
        ASSERT_EQ(take(s, buf, nullptr), TARN_WIRE_HDR_LEN + big);
        const unsigned char ack = 1;
        ASSERT_EQ(send(c, &ack, 1, 0), 1);
        ASSERT_EQ(send_n(tx, 1, big), 0); // the switch, the first segment, the message inline
        ASSERT_EQ(take(s, buf, nullptr), TARN_WIRE_HDR_LEN);
        passed.clear();
        ASSERT_EQ(take(c, buf, &passed), TARN_WIRE_HDR_LEN + sizeof(tarn_wire_segment));
        ASSERT_EQ(passed.size(), 2u);
        void *seg = mmap(nullptr, seg_bytes, PROT_READ, MAP_SHARED, passed[0], 0);
        void *ring =
            mmap(nullptr, TARN_SHM_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, passed[1], 0);
        close(passed[0]);
        close(passed[1]);
        ASSERT_NE(seg, MAP_FAILED);
        ASSERT_NE(ring, MAP_FAILED);
        const auto *slots = static_cast<const unsigned char *>(seg);
        auto *w = static_cast<volatile uint32_t *>(ring);
        std::string wrong;
        EXPECT_EQ(next_data(c, slots, 1, &wrong), no_slot);
        EXPECT_EQ(wrong, "");
        w[128 / 4] = 1; // the segment is mapped

        // Every slot is lent, once, and held here.
        std::vector<bool> lent(TARN_SHM_SEGMENT_SLOTS);
        uint32_t n = 2;
        for (; n < 2 + TARN_SHM_SEGMENT_SLOTS; ++n) {
            ASSERT_EQ(send_n(tx, n, big), 0);
            const uint32_t slot = next_data(c, slots, n, &wrong);
            ASSERT_EQ(wrong, "");
            ASSERT_NE(slot, no_slot) << n;
            EXPECT_FALSE(lent[slot]) << "slot " << slot << " lent twice";
            lent[slot] = true;
        }

        struct forgery {
            const char *what;
            std::vector<uint32_t> returns;
            uint32_t head_skip;        // returns claimed beyond those written
            std::vector<uint32_t> may; // lent slots among what the ring then holds
            uint32_t at_least;         // of those lent again
        };
        const uint32_t back = 5;
        const forgery cases[] = {
            {"slots past the pool",
             {0xFFFFFFFFu, TARN_SHM_SEGMENT_SLOTS, TARN_SHM_RING_SLOTS - 1, 1u << 20},
             0,
             {},
             0},
            {"one slot many times", std::vector<uint32_t>(40, back), 0, {back}, 1},
            // The whole ring is read once: what was written, and zeros (slot 0) beyond it.
            {"returns past the ring", {back}, 3 * TARN_SHM_RING_SLOTS, {back, 0}, 1},
        };
        uint32_t head = 0;
        for (const forgery &f : cases) {
            for (uint32_t r : f.returns)
                w[256 / 4 + head++ % TARN_SHM_RING_SLOTS] = r;
            head += f.head_skip;
            w[0] = head;
            // What comes next: each lent slot given back is lent again once, nothing
            // else is, and the rest goes inline.
            std::vector<uint32_t> again;
            for (uint32_t k = 0; k < 4; ++k, ++n) {
                ASSERT_EQ(send_n(tx, n, big), 0);
                const uint32_t slot = next_data(c, slots, n, &wrong);
                ASSERT_EQ(wrong, "") << f.what;
                if (slot == no_slot)
                    continue;
                EXPECT_NE(std::find(f.may.begin(), f.may.end(), slot), f.may.end())
                    << f.what << ": slot " << slot;
                EXPECT_EQ(std::find(again.begin(), again.end(), slot), again.end())
                    << f.what << ": slot " << slot << " lent twice";
                again.push_back(slot);
            }
            EXPECT_GE(again.size(), f.at_least) << f.what;
            EXPECT_EQ(w[64 / 4], head) << f.what << ": the sender took what it was given";
        }
        close(c);
        close(s);
        unlink(sun.sun_path);
        munmap(seg, seg_bytes);
        munmap(ring, TARN_SHM_RING_BYTES);
    }
    EXPECT_EQ(open_fd_count(), fds);
}

} // namespace
