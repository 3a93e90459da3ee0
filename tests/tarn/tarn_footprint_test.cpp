// tarn held messages cost memory close to their size: a receiver that holds many messages
// of one size grows by about their bytes, whether they came by datagram, on a connection
// or in memory, and tarn_msg_footprint_get says what each one holds.
#include "tarn_fixture.h"

#include <algorithm>
#include <random>
#include <string>

namespace {

constexpr tarn_addr rx_addr{70, 1};
constexpr tarn_addr tx_addr{71, 1};

// What one held message may cost beyond twice its bytes: the transport's record of it,
// the allocator's headers and the spare room of the table of records, and for a payload
// of a few bytes, a block of the smallest class that is not the one its size predicted
// (264 bytes seen for a 1-byte payload in some orders of sizes).
constexpr uint64_t per_msg_allowance = 320;
// What the receiver may grow by whatever it holds: heap arenas, a receive slab's pages,
// the table of records moving as it grows.
constexpr uint64_t fixed_allowance = uint64_t{4} << 20;

// The resident memory of this process in bytes (VmRSS), or 0 when unreadable.
uint64_t rss_bytes()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1)
            break;
    }
    std::fclose(f);
    return uint64_t{kb} * 1024;
}

enum class path { datagram, connection, memory };

const char *path_name(path p)
{
    return p == path::datagram ? "datagram" : p == path::connection ? "connection" : "memory";
}

struct size_case {
    uint32_t len;
    uint32_t count;
};

// Sizes from a small message through a fragment's worth; the counts make each case hold
// megabytes, so that a message pinning a whole receive buffer stands out.
constexpr size_case sizes[] = {{100, 4000}, {4096, 1000}, {30000, 300}, {120000, 100}};

// The payload of message n of a case: the pattern with n in its first bytes, so that
// every held message has bytes of its own.
void stamp(std::vector<unsigned char> &data, uint32_t n)
{
    std::memcpy(data.data(), &n, sizeof n);
}

// Where the messages of a case come from: the receiver's own thread (by datagram or in
// memory) or another process (on its connection).
class message_source {
  public:
    virtual ~message_source() = default;
    // Delivers message n to rx; false when it could not be sent.
    virtual bool send(uint32_t n) = 0;
};

// In a forked receiver: holds c.count messages of c.len bytes from src (the first one
// taken and released beforehand), checks their bytes and footprints and that its RSS grew
// within the bound; 0 or the line of the failed check.
int hold_and_measure(tarn_q rx, message_source &src, const size_case &c, const char *what)
{
    std::vector<tarn_msg> held(c.count);
    std::vector<unsigned char> want = pattern(7, c.len);
    tarn_msg m;
    // One message of the size before measuring: the receive buffer is in use once.
    CHILD_CHECK(src.send(0));
    CHILD_CHECK(tarn_recv(rx, &m, 20000) == 0);
    CHILD_CHECK(tarn_drop(rx, &m) == 0);
    const uint64_t before = rss_bytes();
    CHILD_CHECK(before != 0);
    for (uint32_t n = 1; n <= c.count; ++n) {
        CHILD_CHECK(src.send(n));
        CHILD_CHECK(tarn_recv(rx, &held[n - 1], 20000) == 0);
    }
    const uint64_t after = rss_bytes();
    const uint64_t grown = after > before ? after - before : 0;
    const uint64_t bound = uint64_t{c.count} * (2 * c.len + per_msg_allowance) + fixed_allowance;
    std::printf("%s, %u x %u B: RSS grew %llu B (%llu B a message), footprint %u B\n", what,
                c.count, c.len, static_cast<unsigned long long>(grown),
                static_cast<unsigned long long>(grown / c.count), tarn_msg_footprint_get(&held[0]));
    CHILD_CHECK(grown <= bound);
    CHILD_CHECK(tarn_live_count(rx) == c.count);
    for (uint32_t n = 1; n <= c.count; ++n) {
        const tarn_msg &h = held[n - 1];
        stamp(want, n);
        CHILD_CHECK(tarn_opc_get(&h) == n);
        CHILD_CHECK(tarn_payload_len_get(&h) == c.len);
        CHILD_CHECK(std::memcmp(tarn_payload_get(&h), want.data(), c.len) == 0);
        const uint32_t footprint = tarn_msg_footprint_get(&h);
        CHILD_CHECK(footprint >= c.len);
        CHILD_CHECK(footprint <= 2 * c.len + per_msg_allowance);
    }
    // A byte copy reports what the original does; a released record reports nothing.
    tarn_msg copy;
    std::memcpy(&copy, &held[0], sizeof copy);
    CHILD_CHECK(tarn_msg_footprint_get(&copy) == tarn_msg_footprint_get(&held[0]));
    for (tarn_msg &h : held) {
        CHILD_CHECK(tarn_drop(rx, &h) == 0);
        CHILD_CHECK(tarn_msg_footprint_get(&h) == 0);
        CHILD_CHECK(tarn_drop(rx, &h) == -1);
    }
    CHILD_CHECK(tarn_msg_footprint_get(&copy) == 0);
    CHILD_CHECK(tarn_live_count(rx) == 0);
    return 0;
}

// Sends from a queue of the receiving thread: by datagram on sockets, in memory in a
// "mem:" domain.
class own_thread_source : public message_source {
  public:
    own_thread_source(tarn_q tx, uint32_t len) : tx_(tx), data_(pattern(7, len)) {}
    bool send(uint32_t n) override
    {
        stamp(data_, n);
        return send_bytes(tx_, rx_addr, n, data_.data(), static_cast<uint32_t>(data_.size())) == 0;
    }

  private:
    tarn_q tx_;
    std::vector<unsigned char> data_;
};

// Asks the sending process for message n, which it sends on its connection (its first
// message goes by datagram, with the offer of the connection).
class other_process_source : public message_source {
  public:
    explicit other_process_source(int request_fd) : fd_(request_fd) {}
    bool send(uint32_t n) override { return write(fd_, &n, sizeof n) == sizeof n; }

  private:
    int fd_;
};

// The sending process: sends each message asked for on request_fd until it closes.
int serve_requests(int request_fd, uint32_t len)
{
    tarn_q tx;
    CHILD_CHECK(tarn_open(tx_addr, &tx) == 0);
    std::vector<unsigned char> data = pattern(7, len);
    uint32_t n;
    while (read(request_fd, &n, sizeof n) == sizeof n) {
        stamp(data, n);
        CHILD_CHECK(send_bytes(tx, rx_addr, n, data.data(), len) == 0);
    }
    tarn_close(tx);
    return 0;
}

// The receiving process of one case; 0 or the line of the failed check.
int receive_case(path p, const size_case &c)
{
    const std::string what = std::string(path_name(p)) + " " + std::to_string(c.len);
    if (p == path::memory)
        CHILD_CHECK(tarn_domain_set("mem:footprint") == 0);
    tarn_q rx;
    CHILD_CHECK(tarn_open(rx_addr, &rx) == 0);
    int rc;
    if (p == path::connection) {
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0);
        pid_t sender = child_start([&] {
            close(fds[1]);
            return serve_requests(fds[0], c.len);
        });
        close(fds[0]);
        other_process_source src(fds[1]);
        const int descriptors = open_fd_count();
        rc = hold_and_measure(rx, src, c, what.c_str());
        // The sender's connection was taken: the messages came on it.
        const bool connected = open_fd_count() > descriptors;
        close(fds[1]);
        CHILD_CHECK(child_wait(sender) == 0);
        CHILD_CHECK(rc != 0 || connected);
    } else {
        tarn_q tx;
        CHILD_CHECK(tarn_open(tx_addr, &tx) == 0);
        own_thread_source src(tx, c.len);
        rc = hold_and_measure(rx, src, c, what.c_str());
        tarn_close(tx);
    }
    tarn_close(rx);
    return rc;
}

TEST(TarnFootprint, HeldMessagesCostAboutTheirSize)
{
    for (path p : {path::datagram, path::connection, path::memory}) {
        for (const size_case &c : sizes) {
            SCOPED_TRACE(std::string(path_name(p)) + ", " + std::to_string(c.len) + " B");
            pid_t pid = child_start([&] { return receive_case(p, c); });
            EXPECT_EQ(child_wait(pid, 60), 0);
        }
    }
}

// Payloads of the sizes around every step of a quarter of a power of two, and of those
// between 64 and 80 KiB where a message comes to keep its receive buffer, each keep their
// bytes and cost about their size, whatever size came before.
TEST(TarnFootprint, PayloadsOfEverySizeKeepTheirBytes)
{
    std::vector<uint32_t> lens = {1, 2, 64, TARN_MAX_PAYLOAD - 1, TARN_MAX_PAYLOAD};
    for (uint32_t shift = 5; shift <= 14; ++shift) {
        for (uint32_t quarter = 4; quarter < 8; ++quarter) {
            const uint32_t step = quarter << shift;
            lens.insert(lens.end(), {step - 1, step, step + 1});
        }
    }
    for (uint32_t len = 64 << 10; len <= 80 << 10; len += 512)
        lens.push_back(len);
    // In a random order, each size follows larger and smaller ones.
    std::mt19937 rng(test_seed());
    std::shuffle(lens.begin(), lens.end(), rng);
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    std::vector<tarn_msg> held(lens.size());
    for (size_t i = 0; i < lens.size(); ++i) {
        std::vector<unsigned char> data = pattern(static_cast<uint32_t>(i), lens[i]);
        ASSERT_EQ(send_bytes(tx, rx_addr, 1, data.data(), lens[i]), 0);
        ASSERT_EQ(tarn_recv(rx, &held[i], 5000), 0);
    }
    for (size_t i = 0; i < lens.size(); ++i) {
        SCOPED_TRACE(lens[i]);
        ASSERT_EQ(tarn_payload_len_get(&held[i]), lens[i]);
        EXPECT_EQ(std::memcmp(tarn_payload_get(&held[i]),
                              pattern(static_cast<uint32_t>(i), lens[i]).data(), lens[i]),
                  0);
        EXPECT_GE(tarn_msg_footprint_get(&held[i]), lens[i]);
        EXPECT_LE(tarn_msg_footprint_get(&held[i]), 2 * lens[i] + per_msg_allowance);
    }
    for (tarn_msg &h : held)
        EXPECT_EQ(tarn_drop(rx, &h), 0);
}

// A record of a sent message holds no buffer, only its bookkeeping.
TEST(TarnFootprint, SendRecordsHoldOnlyTheirBookkeeping)
{
    test_queue rx(rx_addr);
    test_queue tx(tx_addr);
    tarn_msg rec;
    std::vector<unsigned char> data = pattern(1, 30000);
    ASSERT_EQ(send_bytes(tx, rx_addr, 1, data.data(), 30000, &rec), 0);
    EXPECT_GT(tarn_msg_footprint_get(&rec), 0u);
    EXPECT_LT(tarn_msg_footprint_get(&rec), per_msg_allowance);
    EXPECT_EQ(tarn_drop(tx, &rec), 0);
    EXPECT_EQ(tarn_msg_footprint_get(&rec), 0u);
    EXPECT_EQ(tarn_msg_footprint_get(nullptr), 0u);
}

} // namespace
