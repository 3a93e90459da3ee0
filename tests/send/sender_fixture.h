// A sending queue and a receiving queue on the real transport, for the sender tests. The
// receiver takes the raw fragments off its queue, reads their headers as they travelled,
// then gathers them and compares the reassembled payload. Every test ends with the table
// empty, no message held by either queue and no block of the library left allocated.
#ifndef PLAIT_SENDER_FIXTURE_H
#define PLAIT_SENDER_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ordtab_test.h>
#include <tarn_test.h>

#include "harness.h"
#include "mem/alloc.h"

using bytes = std::vector<uint8_t>;

// A fragment as the receiver took it off its queue: the transport's view and the header
// fields in host order.
struct fragment {
    tarn_msg msg{};
    uint32_t msg_id = 0;
    uint32_t rr_token = 0;
    uint32_t opc = 0;
    uint32_t msg_type = 0;
    uint8_t opc_ver = 0;
    uint32_t sync_event = 0;
    uint32_t payload_len = 0;
    uint32_t frag_size = 0;
    uint32_t frag_offset = 0;
    uint32_t total_len = 0;
    uint32_t total_frags = 0;
    uint32_t flags = 0;
    uint32_t relate_id = 0;
    uint32_t src_sap = 0;
    uint8_t is_last = 0;
    uint8_t card_state = 0;
    bytes reserved_ext; // bytes 30 to 35
    bytes data;         // what follows the 36-byte header
};

// Reads the header of a received message in place.
inline fragment fragment_read(const tarn_msg &m)
{
    fragment f;
    f.msg = m;
    f.msg_id = tarn_msg_id_get(&m);
    f.rr_token = tarn_rr_token_get(&m);
    f.opc = tarn_opc_get(&m);
    f.msg_type = tarn_msg_type_get(&m);
    f.opc_ver = tarn_opc_version_get(&m);
    f.sync_event = tarn_sync_event_get(&m);
    f.payload_len = tarn_payload_len_get(&m);
    const auto *p = static_cast<const uint8_t *>(tarn_payload_get(&m));
    EXPECT_NE(p, nullptr);
    EXPECT_GE(f.payload_len, PLAIT_HDR_LEN);
    if (p == nullptr || f.payload_len < PLAIT_HDR_LEN)
        return f;
    uint32_t *words[7] = {&f.frag_size, &f.frag_offset, &f.total_len, &f.total_frags,
                          &f.flags,     &f.relate_id,   &f.src_sap};
    for (int i = 0; i < 7; ++i) {
        uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        *words[i] = ntohl(w);
    }
    f.is_last = p[28];
    f.card_state = p[29];
    f.reserved_ext.assign(p + 30, p + PLAIT_HDR_LEN);
    f.data.assign(p + PLAIT_HDR_LEN, p + f.payload_len);
    return f;
}

// Pieces of the given lengths, each its own buffer with its own pattern, so that a piece
// read from the wrong base or past its end shows in the bytes.
struct payload {
    std::vector<bytes> bufs;
    std::vector<plait_iovec> pieces;
    bytes joined;

    explicit payload(const std::vector<uint32_t> &lens, uint32_t seed = 1)
    {
        bufs.reserve(lens.size());
        for (size_t i = 0; i < lens.size(); ++i) {
            bufs.push_back(harness::pattern(lens[i], seed * 100 + static_cast<uint32_t>(i)));
            joined.insert(joined.end(), bufs.back().begin(), bufs.back().end());
        }
        for (size_t i = 0; i < lens.size(); ++i)
            // An empty piece gets no base: the sender must not look at it.
            pieces.push_back({lens[i] == 0 ? nullptr : bufs[i].data(), lens[i]});
    }
    // Pieces holding the given buffers.
    static payload of(std::vector<bytes> given)
    {
        payload p(std::vector<uint32_t>{});
        p.bufs = std::move(given);
        for (bytes &b : p.bufs) {
            p.joined.insert(p.joined.end(), b.begin(), b.end());
            p.pieces.push_back({b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size())});
        }
        return p;
    }
    payload(const payload &) = delete; // the pieces point into bufs
    payload(payload &&) = default;
    plait_iovec *iov() { return pieces.empty() ? nullptr : pieces.data(); }
    uint32_t count() const { return static_cast<uint32_t>(pieces.size()); }
};

// Bytes that zlib shrinks well: words from a small vocabulary.
inline bytes compressible(uint32_t len, uint32_t seed)
{
    static const char *const words[] = {"fragment ", "bucket ", "relate ", "card ",
                                        "state ",    "queue ",  "header ", "scatter "};
    bytes r = harness::pattern(len, seed);
    bytes out;
    out.reserve(len + 16);
    for (uint32_t i = 0; out.size() < len; ++i) {
        const char *w = words[r[i % len] % 8];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(len);
    return out;
}

// Bytes of four bits of entropy each: they compress to about half.
inline bytes nibbles(uint32_t len, uint32_t seed)
{
    bytes b = harness::pattern(len, seed);
    for (uint8_t &x : b)
        x &= 0x0F;
    return b;
}

class Sender : public ::testing::Test {
  protected:
    static constexpr uint32_t opc = 7;
    static constexpr uint32_t max = PLAIT_MAX_FRAG_DATA;

    void SetUp() override
    {
        harness::trace_reset();
        blocks_ = plait::testing::alloc_live();
    }

    void TearDown() override
    {
        tarn_fault_clear_all();
        ordtab_fault_clear_all();
        plait::testing::alloc_fault_set(0, false);
        EXPECT_TRUE(rx.idle()) << "fragments left unread";
        EXPECT_EQ(ordtab_size(&plait_table), 0u) << "buckets left in the table";
        EXPECT_EQ(tarn_live_count(rx.q()), 0u) << "receiver still holds messages";
        EXPECT_EQ(tarn_live_count(tx.q()), 0u) << "sender still holds records";
        EXPECT_EQ(plait::testing::alloc_live(), blocks_) << "library blocks leaked";
    }

    // Takes n fragments off the queue (rx when not given) and reads them.
    std::vector<fragment> receive(size_t n) { return receive(n, rx); }
    static std::vector<fragment> receive(size_t n, const harness::queue &on)
    {
        std::vector<fragment> out;
        for (size_t i = 0; i < n; ++i)
            out.push_back(fragment_read(on.recv()));
        return out;
    }

    // Gathers the fragments on rx in order (all but the last incomplete), returns the
    // reassembled payload and releases the message.
    bytes gather(std::vector<fragment> &frags) { return gather(frags, rx.q()); }
    static bytes gather(std::vector<fragment> &frags, tarn_q q)
    {
        bytes got;
        for (size_t i = 0; i < frags.size(); ++i) {
            uint32_t rc = plait_gather(q, &frags[i].msg, nullptr);
            bool last = i + 1 == frags.size();
            EXPECT_EQ(rc, last ? PLAIT_OK : PLAIT_ERR_INCOMPLETE) << "fragment " << i;
            if (rc != PLAIT_OK && rc != PLAIT_ERR_INCOMPLETE) {
                tarn_drop(q, &frags[i].msg);
                continue;
            }
            if (!last)
                continue;
            const auto *p = static_cast<const uint8_t *>(plait_payload_get(q, &frags[i].msg));
            uint32_t size = plait_payload_size(q, &frags[i].msg);
            if (p != nullptr) {
                got.assign(p, p + size);
            } else {
                EXPECT_EQ(size, 0u);
            }
            EXPECT_EQ(plait_drop(q, &frags[i].msg), 0u);
        }
        return got;
    }

    // Checks what every fragment of one message carries, as the receiver relies on it: the
    // data in order of offset adding up to total_len, the same totals, flags and card
    // state everywhere, one last fragment, relate id 0 first and then the first
    // fragment's id, the sender's SAP, zero reserved and extension bytes, the marker. wire,
    // when given, is the message payload that the data must match.
    // sap: the sending queue's SAP when not tx's.
    void expect_message(const std::vector<fragment> &frags, uint32_t total_len, uint32_t flags,
                        uint8_t card_state, const bytes *wire = nullptr, uint32_t sap = 0)
    {
        if (sap == 0)
            sap = tx.addr().sap;
        ASSERT_FALSE(frags.empty());
        const fragment &first = frags[0];
        uint32_t relate = first.rr_token != 0 ? first.rr_token : first.msg_id;
        uint32_t offset = 0;
        for (size_t i = 0; i < frags.size(); ++i) {
            const fragment &f = frags[i];
            SCOPED_TRACE(::testing::Message() << "fragment " << i);
            EXPECT_EQ(f.frag_offset, offset);
            EXPECT_LE(f.frag_size, PLAIT_MAX_FRAG_DATA);
            EXPECT_EQ(f.payload_len, PLAIT_HDR_LEN + f.frag_size);
            EXPECT_EQ(f.data.size(), f.frag_size);
            EXPECT_EQ(f.total_len, total_len);
            EXPECT_EQ(f.total_frags, frags.size());
            EXPECT_EQ(f.flags, flags);
            EXPECT_EQ(f.relate_id, i == 0 ? 0u : relate);
            EXPECT_EQ(f.src_sap, sap);
            EXPECT_EQ(f.is_last, i + 1 == frags.size() ? 1 : 0);
            EXPECT_EQ(f.card_state, card_state);
            EXPECT_EQ(f.reserved_ext, bytes(6, 0));
            EXPECT_TRUE(f.opc_ver & PLAIT_OPC_VER_MARK);
            if (wire != nullptr && f.data.size() == f.frag_size &&
                wire->size() >= size_t{offset} + f.frag_size) {
                EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), wire->begin() + offset))
                    << "data differs";
            }
            offset += f.frag_size;
        }
        EXPECT_EQ(offset, total_len);
        if (wire != nullptr) {
            EXPECT_EQ(wire->size(), total_len);
        }
    }

    // Releases received fragments without gathering them.
    void discard(std::vector<fragment> &frags)
    {
        for (fragment &f : frags)
            EXPECT_EQ(tarn_drop(rx.q(), &f.msg), 0);
    }

    // Takes the blocks allocated so far as the baseline: for records that live as long as
    // the process (opcode option entries).
    void blocks_rebase() { blocks_ = plait::testing::alloc_live(); }

    harness::queue rx{{0x01000000, 100}};
    harness::queue tx{{0x40, 200}};

  private:
    size_t blocks_ = 0;
};

inline bool same_addr(tarn_addr a, tarn_addr b)
{
    return a.node == b.node && a.sap == b.sap;
}

// The transport's error as the sender reports it.
inline uint32_t transport_code(int err)
{
    return PLAIT_ERR_TRANSPORT + (static_cast<uint32_t>(err) & PLAIT_ERR_TRANSPORT_MASK);
}

// The sender's first- and last-fragment lines for these header fields.
inline std::string first_line(uint32_t total_len, uint32_t total_frags, uint32_t relate_id,
                              uint32_t sap)
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "(PLAIT):First fragment: Total length:%u Total fragments:%u Relate_ID:%u "
                  "Source SAP:%u\n",
                  total_len, total_frags, relate_id, sap);
    return buf;
}
inline std::string last_line(uint32_t total_len, uint32_t total_frags, uint32_t relate_id,
                             uint32_t sap)
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "(PLAIT): Last fragment : Total length : %u Total fragments : %u Relate ID : "
                  "%u Source SAP : %u\n",
                  total_len, total_frags, relate_id, sap);
    return buf;
}

// In a forked child: ends the child with the line number when cond is false.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond);          \
            return __LINE__ % 250 + 1;                                                             \
        }                                                                                          \
    } while (0)

// A forked peer process with a bounded life; its ready signal says its queue is open.
class peer_process {
  public:
    peer_process()
    {
        if (pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~peer_process()
    {
        if (pid_ > 0)
            wait(1);
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    peer_process(const peer_process &) = delete;
    peer_process &operator=(const peer_process &) = delete;

    // Runs body in the child; its result is the exit status.
    void start(const std::function<int()> &body)
    {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            alarm(60); // never outlive a hung test
            int rc = body();
            std::fflush(nullptr);
            _exit(rc);
        }
    }
    // In the child, once its queue is open.
    bool post() { return write(fds_[1], "r", 1) == 1; }
    // In the parent: true when the child posted within timeout_ms.
    bool ready(int timeout_ms = 20000)
    {
        pollfd p{fds_[0], POLLIN, 0};
        char c;
        return poll(&p, 1, timeout_ms) == 1 && read(fds_[0], &c, 1) == 1;
    }
    // The child's exit status, or -1 when it had to be killed after timeout_s.
    int wait(int timeout_s = 30)
    {
        for (int i = 0; i < timeout_s * 100; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

  private:
    int fds_[2];
    pid_t pid_ = -1;
};

#endif
