// What the tests of plait send and plait listen share.
#include "transfer_fixture.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_env.h"

namespace tool_tests {

// Makes repeatable test data, opens a pseudo-terminal for a tool to write to, and starts listeners
// for the transfer tests. SetUp() creates the output directory first, since listener() passes it
// to the tool as --out. A terminal keeps both ends open until the test calls close_tool_end(), and
// read_until() gathers what arrives at the near end in text_.
const std::string listen_at = "1:100";

std::string random_bytes(size_t n, uint32_t seed)
{
    // The standard fixes the sequence of mt19937, so a seed gives the same bytes everywhere; each
    // byte is the low 8 bits of one output.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string log_text(size_t n)
{
    static const char *words[] = {"INFO ", "queue ", "node:7 ", "fragment ", "sent ", "42\n"};
    std::mt19937 gen(7);
    std::string s;
    while (s.size() < n)
        s += words[gen() % 6];
    // The last word may run past n, so the text is cut to the exact length.
    s.resize(n);
    return s;
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

terminal::terminal()
{
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    ours_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(ours_, 0);
    EXPECT_EQ(grantpt(ours_), 0);
    EXPECT_EQ(unlockpt(ours_), 0);
    // The tool's end can be opened only after grantpt and unlockpt.
    tool_ = open(ptsname(ours_), O_RDWR | O_NOCTTY);
    EXPECT_GE(tool_, 0);
}

terminal::~terminal()
{
    close_tool_end();
    if (ours_ >= 0)
        close(ours_);
}

void terminal::close_tool_end()
{
    if (tool_ >= 0)
        close(tool_);
    tool_ = -1;
}

bool terminal::read_until(const std::string &text, int timeout_ms)
{
    // With text empty one poll waits the whole time-out for silence; otherwise slices of 50 ms let
    // the deadline be checked. The deadline is set once, so steady output does not extend it.
    const int slice = text.empty() ? timeout_ms : 50;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text.empty() || !contains(text_, text)) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        pollfd p{ours_, POLLIN, 0};
        if (poll(&p, 1, slice) != 1) {
            if (text.empty())
                break;
            continue;
        }
        char buf[4096];
        ssize_t n = read(ours_, buf, sizeof buf);
        // The end shows only when no copy of the tool's end is open, ours included, hence
        // close_tool_end().
        if (n <= 0)
            break; // the tool's end is closed everywhere
        text_.append(buf, static_cast<size_t>(n));
    }
    return !text.empty() && contains(text_, text);
}

void transfer_fixture::SetUp()
{
    out_ = std::string(test_history_dir()) + "/out";
    ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
}

std::unique_ptr<process> transfer_fixture::listener(const std::vector<std::string> &extra,
                                                    const spawn_options &how)
{
    std::vector<std::string> args = {"listen", listen_at, "--out", out_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<process>(PLAIT_TOOL_PATH, args, how);
    EXPECT_TRUE(p->started());
    // Waiting for this line keeps a sender from starting before the listener is ready. finish() in
    // the message runs only when the check fails.
    EXPECT_TRUE(p->wait_err("listening on 1:100")) << p->finish().err;
    return p;
}

std::string transfer_fixture::input(const std::string &name, const std::string &data)
{
    std::string path = std::string(test_history_dir()) + "/" + name;
    EXPECT_TRUE(file_write(path, data));
    return path;
}

} // namespace tool_tests
