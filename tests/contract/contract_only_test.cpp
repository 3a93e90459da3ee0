// libplait on services that offer only the contracts' calls (and the payload length):
// stand-ins export those alone, forwarding to our real services, and libplait must still
// send and receive, purge a sender's abandoned message, and carry a compressed one, with
// its counters in private memory. Run with LD_LIBRARY_PATH at the stand-ins, and again
// with LD_BIND_NOW=1, so that a strong reference to anything else fails at load.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <plait.h>

#include "test_env.h"

extern char **environ;

namespace {

constexpr tarn_addr rx_addr{80, 1};
constexpr tarn_addr tx_addr{81, 1};
constexpr uint32_t opc = 0x4100;

// What an application calls beyond the contract, from our real transport (the one the
// stand-in forwards to: the same copy, loaded by the same path).
template <typename Fn> Fn app_call(const char *name)
{
    static void *const lib = dlopen(REAL_TARN, RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
}

std::vector<std::string> &lines()
{
    static std::vector<std::string> l;
    return l;
}

bool traced(const std::string &text)
{
    for (const std::string &l : lines())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

class ContractOnly : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *path = std::getenv("LD_LIBRARY_PATH");
        if (path == nullptr || std::strstr(path, "/stubs") == nullptr)
            GTEST_SKIP() << "run through ctest, which puts the stand-ins on LD_LIBRARY_PATH";
        plait_register_logger([](int32_t, const char *text) { lines().push_back(text); });
        open_ = app_call<int (*)(tarn_addr, tarn_q *) noexcept>("tarn_open");
        close_ = app_call<int (*)(tarn_q) noexcept>("tarn_close");
        recv_ = app_call<int (*)(tarn_q, tarn_msg *, int) noexcept>("tarn_recv");
        ASSERT_TRUE(open_ != nullptr && close_ != nullptr && recv_ != nullptr);
        ASSERT_EQ(open_(rx_addr, &rx), 0);
        ASSERT_EQ(open_(tx_addr, &tx), 0);
    }
    void TearDown() override
    {
        close_(tx);
        close_(rx);
    }

    // The next message on rx; fails the test when none comes.
    tarn_msg next()
    {
        tarn_msg m{};
        EXPECT_EQ(recv_(rx, &m, 10000), 0);
        return m;
    }

    // Gathers messages from rx until one completes; its payload, then dropped.
    std::vector<uint8_t> receive_whole()
    {
        for (int i = 0; i < 100; ++i) {
            tarn_msg m = next();
            const uint32_t rc = plait_gather(rx, &m, nullptr);
            if (rc == PLAIT_ERR_INCOMPLETE)
                continue;
            EXPECT_EQ(rc, PLAIT_OK);
            const auto *p = static_cast<const uint8_t *>(plait_payload_get(rx, &m));
            std::vector<uint8_t> got(p, p + (p != nullptr ? plait_payload_size(rx, &m) : 0));
            EXPECT_EQ(plait_drop(rx, &m), PLAIT_OK);
            return got;
        }
        ADD_FAILURE() << "no message completed";
        return {};
    }

    int (*open_)(tarn_addr, tarn_q *) noexcept = nullptr;
    int (*close_)(tarn_q) noexcept = nullptr;
    int (*recv_)(tarn_q, tarn_msg *, int) noexcept = nullptr;
    tarn_q rx = 0, tx = 0;
};

std::vector<uint8_t> pattern(size_t len, uint32_t seed)
{
    std::vector<uint8_t> b(len);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// Text-like bytes: compress well.
std::vector<uint8_t> words(size_t len)
{
    static const char text[] = "fragment bucket relate queue card state payload ";
    std::vector<uint8_t> b(len);
    for (size_t i = 0; i < len; ++i)
        b[i] = static_cast<uint8_t>(text[(i * 7 / 5) % (sizeof text - 1)]);
    return b;
}

uint32_t send(tarn_q q, std::vector<uint8_t> &payload, bool compressed)
{
    plait_iovec piece{payload.data(), static_cast<uint32_t>(payload.size())};
    return compressed ? plait_send_compressed(q, rx_addr, opc, &piece, 1, nullptr, nullptr)
                      : plait_send(q, rx_addr, opc, &piece, 1, nullptr, nullptr);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What `plait stat PID` prints to stderr, run on our real services.
std::string plait_stat_of(pid_t pid)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int err_pipe[2];
    if (pipe(err_pipe) != 0)
        return "no pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    std::string pid_text = std::to_string(pid);
    char tool[] = PLAIT_TOOL;
    char stat[] = "stat";
    char *argv[] = {tool, stat, pid_text.data(), nullptr};
    pid_t child = 0;
    const int rc = posix_spawn(&child, tool, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(err_pipe[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; rc == 0 && (n = read(err_pipe[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(err_pipe[0]);
    int status = 0;
    if (rc == 0)
        waitpid(child, &status, 0);
    return out;
}

} // namespace

// The stand-ins are what the library found: nothing beyond the contracts can be reached.
TEST_F(ContractOnly, NothingBeyondTheContractsIsInReach)
{
    for (const char *name :
         {"tarn_msg_footprint_get", "tarn_msg_snapshot_get", "tarn_open", "chron_dir_get",
          "chron_dir_open", "chron_guard_add", "chron_proc_start", "chron_status_text",
          "tlv_aligned_array_size_get_bounded", "tlv_aligned_array_get_num_tlvs_bounded",
          "ordtab_destroy"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    for (const char *name : {"tarn_send", "tarn_payload_len_get", "ordtab_create",
                             "chron_hist_init_for_uuid", "tlv_aligned_array_size_get"}) {
        Dl_info info{};
        void *fn = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(fn, nullptr) << name;
        ASSERT_NE(dladdr(fn, &info), 0) << name;
        EXPECT_NE(std::string(info.dli_fname).find("/stubs/"), std::string::npos)
            << name << " is from " << info.dli_fname;
    }
}

// A message of three fragments, a compressed one, and a sender's abandoned message purged
// by its next; the counters are the library's own, and no counters file is made.
TEST_F(ContractOnly, SendReceivePurgeAndCompress)
{
    std::vector<uint8_t> whole = pattern(300000, 1);
    ASSERT_EQ(send(tx, whole, false), PLAIT_OK);
    EXPECT_EQ(receive_whole(), whole);

    std::vector<uint8_t> text = words(500000);
    ASSERT_EQ(send(tx, text, true), PLAIT_OK);
    EXPECT_EQ(receive_whole(), text);
    std::vector<uint8_t> tiny(20, 'a');
    ASSERT_EQ(send(tx, tiny, true), PLAIT_OK);
    EXPECT_EQ(receive_whole(), tiny);

    // The first fragment of one message is gathered, the rest lost; the sender's next
    // message drops it.
    std::vector<uint8_t> abandoned = pattern(300000, 2), next_one = pattern(250000, 3);
    ASSERT_EQ(send(tx, abandoned, false), PLAIT_OK);
    ASSERT_EQ(send(tx, next_one, false), PLAIT_OK);
    tarn_msg m = next();
    ASSERT_EQ(plait_gather(rx, &m, nullptr), PLAIT_ERR_INCOMPLETE);
    EXPECT_EQ(plait_inflight_get(nullptr, 0), 1u);
    for (int i = 0; i < 2; ++i) {
        m = next();
        EXPECT_EQ(tarn_drop(rx, &m), 0);
    }
    lines().clear();
    EXPECT_EQ(receive_whole(), next_one);
    EXPECT_TRUE(traced("Drop issued while freeing incomplete messages"));
    EXPECT_EQ(plait_inflight_get(nullptr, 0), 0u);

    plait_stats s{};
    plait_stats_get(&s);
    EXPECT_EQ(s.compressed_msgs, 2u);
    const std::string dir = test_history_dir();
    const std::string pid = std::to_string(getpid());
    EXPECT_FALSE(exists(dir + "/446-" + pid + ".stats"));
    EXPECT_TRUE(exists(dir + "/446-" + pid + ".ring")) << "the history goes through the contract";
    EXPECT_NE(plait_stat_of(getpid()).find("no counters for process " + pid), std::string::npos);
}

// Without the bounded TLV readers the library bounds the contract's own: a first fragment
// whose extension array claims more than its payload holds is refused, and one that holds
// an extension TLV is rejected to its sender, as with ours.
TEST_F(ContractOnly, TlvArraysAreBoundedWithoutTheBoundedReaders)
{
    std::vector<uint8_t> small = pattern(100, 4);
    ASSERT_EQ(send(tx, small, false), PLAIT_OK);
    tarn_msg m = next();
    const auto *p = static_cast<const uint8_t *>(tarn_payload_get(&m));
    ASSERT_NE(p, nullptr);
    const std::vector<uint8_t> fragment(p, p + tarn_payload_len_get(&m));
    ASSERT_EQ(fragment.size(), 136u);
    ASSERT_EQ(tarn_drop(rx, &m), 0);

    struct {
        const char *name;
        std::vector<uint8_t> array; // the extension array that replaces the empty one
    } cases[] = {
        {"an array larger than the payload", {0, 0, 0xFF, 0xFC}},
        {"an array that holds one TLV", {0, 1, 0, 8, 0, 1, 0, 4, 'x', 'y', 'z', 'w'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> forged(fragment.begin(), fragment.begin() + 32);
        forged.insert(forged.end(), c.array.begin(), c.array.end());
        forged.insert(forged.end(), fragment.begin() + 36, fragment.end());
        tarn_iovec iov{forged.data(), static_cast<uint32_t>(forged.size())};
        tarn_send_attrs attrs{};
        attrs.version = 1;
        attrs.iov = &iov;
        attrs.iov_count = 1;
        attrs.opc_ver = 0x08; // the marker of a plait message
        tarn_msg sent{};
        ASSERT_GE(tarn_send(tx, rx_addr, opc, 0, 0, &sent, nullptr, &attrs), 0);
        tarn_drop(tx, &sent);
        m = next();
        lines().clear();
        EXPECT_EQ(plait_gather(rx, &m, nullptr), PLAIT_ERR_NO_PAYLOAD);
        EXPECT_TRUE(traced("Unknown header"));
        EXPECT_EQ(tarn_drop(rx, &m), 0);
        EXPECT_EQ(plait_inflight_get(nullptr, 0), 0u);
    }
}
