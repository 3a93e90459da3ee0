// The README's session across hosts, run as it is written on two test hosts: keys made,
// public keys exchanged, a node table on each, a listener on host B and a 64 MiB file sent
// from host A. Its output must be the README's, numbers and keys aside, and the file stored
// on B must be the one A sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "network.h"
#include "readme_session.h"
#include "tool_run.h"

namespace {

using tool_tests::process;

constexpr int host_count = 2;
constexpr int command_timeout_ms = 300000;

// A prompt of the session: the host it is typed on (hostA is 0), the command, or "" for
// more of the output of the host's command that runs in the background, and the lines
// shown after it.
struct step {
    int host = -1;
    std::string command;
    std::vector<std::string> output;
};

std::string host_name(int h)
{
    return std::string("host") + static_cast<char>('A' + h);
}

// The command of a prompt line without its trailing shell comment.
std::string command_of(const std::string &text)
{
    std::string c = text;
    for (size_t at = c.find('#'); at != std::string::npos; at = c.find('#', at + 1)) {
        if (at == 0 || c[at - 1] == ' ') {
            c.erase(at);
            break;
        }
    }
    while (!c.empty() && (c.back() == ' ' || c.front() == ' '))
        c.erase(c.back() == ' ' ? c.size() - 1 : 0, 1);
    return c;
}

// The prompts of a console block whose prompts name their host ("hostB$ ls").
std::vector<step> session_steps(const std::vector<std::string> &lines)
{
    std::vector<step> steps;
    for (const std::string &line : lines) {
        const bool is_prompt = line.rfind("host", 0) == 0 && line.size() > 5 && line[5] == '$' &&
                               line[4] >= 'A' && line[4] < 'A' + host_count &&
                               (line.size() == 6 || line[6] == ' ');
        if (is_prompt)
            steps.push_back({line[4] - 'A', command_of(line.substr(6)), {}});
        else if (!steps.empty())
            steps.back().output.push_back(line);
    }
    return steps;
}

// The README shows the hosts at 10.0.0.1 and 10.0.0.2; the test's network is private to
// this test process and has a subnet of its own, so the session runs with the test hosts'
// addresses in their place.
std::string readme_addr(int h)
{
    return "10.0.0." + std::to_string(h + 1);
}

// text with each whole address from[i] replaced by to[i].
std::string addrs_swapped(std::string text, const std::vector<std::string> &from,
                          const std::vector<std::string> &to)
{
    for (size_t i = 0; i < from.size(); ++i) {
        for (size_t at = text.find(from[i]); at != std::string::npos; at = text.find(from[i], at)) {
            const size_t end = at + from[i].size();
            if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                at = end;
                continue;
            }
            text.replace(at, from[i].size(), to[i]);
            at += to[i].size();
        }
    }
    return text;
}

// A line shaped for comparison, with the 40 characters of a public key made alike too.
std::string shape(std::string line)
{
    const std::string key = "(public key ";
    if (size_t at = line.find(key); at != std::string::npos && at + key.size() + 40 < line.size())
        line.replace(at + key.size(), 40, "KEY");
    return readme_session::shape(line);
}

std::vector<std::string> shapes_sorted(const std::vector<std::string> &lines)
{
    std::vector<std::string> s;
    for (const std::string &l : lines)
        s.push_back(shape(l));
    std::sort(s.begin(), s.end());
    return s;
}

std::string dir_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// The first count bytes of the system's random source.
std::string random_bytes(size_t count)
{
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    return in ? bytes : std::string();
}

// A command running in the background on a host, and what the README shows of it.
struct background {
    std::unique_ptr<process> p;
    std::string command;
    std::vector<std::string> want;
};

class ReadmeHosts : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!net_.ok())
            GTEST_SKIP() << net_.why();
        for (int h = 0; h < host_count; ++h) {
            home_.push_back(net_.dir(h) + "/home");
            ASSERT_EQ(mkdir(home_.back().c_str(), 0700), 0) << home_.back();
            readme_addrs_.push_back(readme_addr(h));
            test_addrs_.push_back(net_.addr(h));
        }
    }

    // A command typed on host h: a shell in h's namespace and working directory, with
    // the tools first on the PATH, and scp between the hosts' working directories (the
    // test hosts run no ssh).
    std::unique_ptr<process> shell(int h, const std::string &command)
    {
        std::string script = "set -u\ncd '" + home_[h] + "' || exit 99\n";
        script += "PATH=" + dir_of(PLAIT_TOOL_PATH) + ":" + dir_of(TARN_TOOL_PATH) + ":$PATH\n";
        // Each host is a namespace of its own, so the default domain is its own too.
        script += "unset TARN_DOMAIN\n";
        script += "scp_path() {\n  case $1 in\n";
        for (int g = 0; g < host_count; ++g)
            script += "  " + host_name(g) + ":*) printf '%s/%s' '" + home_[g] + "' \"${1#" +
                      host_name(g) + ":}\" ;;\n";
        script += "  *) printf '%s' \"$1\" ;;\n  esac\n}\n";
        script +=
            "scp() { [ $# -eq 2 ] && cp -- \"$(scp_path \"$1\")\" \"$(scp_path \"$2\")\"; }\n";
        script += addrs_swapped(command, readme_addrs_, test_addrs_) + "\n";
        tool_tests::spawn_options how;
        how.in_child = [this, h] { return net_.enter(h); };
        return std::make_unique<process>("/bin/sh", std::vector<std::string>{"-c", script}, how);
    }

    // The file a user writes before `cat FILE` on host h shows it, on every host: the
    // lines shown, with each host naming its own secret key.
    void table_write(int h, const std::string &file, const std::vector<std::string> &lines)
    {
        for (int g = 0; g < host_count; ++g) {
            std::string text;
            for (const std::string &l : lines)
                text += (l == "secret " + host_name(h) + ".key" ? "secret " + host_name(g) + ".key"
                                                                : l) +
                        "\n";
            const std::string path = home_[g] + "/" + file;
            ASSERT_TRUE(
                tool_tests::file_write(path, addrs_swapped(text, readme_addrs_, test_addrs_)));
            // Others may not write a node table: the transport refuses one they could.
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
    }

    // What the run printed, with the README's addresses back in.
    std::vector<std::string> lines_printed(const tool_tests::run_result &r) const
    {
        std::vector<std::string> lines;
        for (const std::string *text : {&r.out, &r.err})
            for (const std::string &l : tool_tests::lines_of(*text))
                lines.push_back(addrs_swapped(l, test_addrs_, readme_addrs_));
        return lines;
    }

    // The lines of a background command, up to its end, compared with the README's.
    void background_check(background &b, int timeout_ms) const;

    hosts::network net_{host_count};
    std::vector<std::string> home_, readme_addrs_, test_addrs_;
};

} // namespace

// The README shows none of the listener's lines per message, only their place, so they
// are counted against its transfer line's number of messages instead.
void ReadmeHosts::background_check(background &b, int timeout_ms) const
{
    const tool_tests::run_result r = b.p->finish(timeout_ms);
    EXPECT_EQ(r.status, 0) << b.command << "\n" << r.err;
    std::vector<std::string> got;
    int per_message = 0, messages = 0;
    for (const std::string &l : lines_printed(r)) {
        if (l.rfind("message ", 0) == 0) {
            ++per_message;
            continue;
        }
        int in_transfer = 0;
        if (size_t at = l.find(" bytes in ");
            l.rfind("transfer ", 0) == 0 && at != std::string::npos &&
            std::sscanf(l.c_str() + at, " bytes in %d messages", &in_transfer) == 1)
            messages += in_transfer;
        got.push_back(l);
    }
    EXPECT_EQ(per_message, messages) << r.out;
    EXPECT_EQ(shapes_sorted(got), shapes_sorted(b.want)) << b.command << "\n" << r.out << r.err;
}

TEST_F(ReadmeHosts, TheSessionAcrossHostsPrintsWhatTheReadmeShowsAndStoresTheFile)
{
    const std::vector<step> steps = session_steps(
        readme_session::console_lines(tool_tests::file_read(PLAIT_README_PATH), "## Across hosts"));
    ASSERT_GE(steps.size(), 6u) << "no console session in the README's section across hosts";

    // The file the README sends is the user's own.
    const std::string sent = random_bytes(64u << 20);
    ASSERT_EQ(sent.size(), 64u << 20);
    ASSERT_TRUE(tool_tests::file_write(home_[0] + "/big.bin", sent));

    std::vector<background> running(host_count);
    for (const step &s : steps) {
        SCOPED_TRACE(host_name(s.host) + "$ " + s.command);
        background &bg = running[static_cast<size_t>(s.host)];
        if (s.command.empty()) {
            // More of what the host's background command prints, up to its end.
            ASSERT_TRUE(bg.p) << "output shown, but nothing runs on " << host_name(s.host);
            bg.want.insert(bg.want.end(), s.output.begin(), s.output.end());
            // A listener whose sender already failed would wait on for nothing.
            background_check(bg, HasFailure() ? 1000 : command_timeout_ms);
            bg.p.reset();
            continue;
        }
        if (s.command.rfind("cat ", 0) == 0)
            table_write(s.host, s.command.substr(4), s.output);
        std::unique_ptr<process> p = shell(s.host, s.command);
        if (s.command.rfind("plait listen ", 0) == 0) {
            // Typed in a terminal of its own on that host: the session goes on once it
            // listens.
            ASSERT_FALSE(bg.p) << "two commands in the background on " << host_name(s.host);
            ASSERT_TRUE(p->wait_err("listening on", 60000)) << p->so_far().err;
            bg = background{std::move(p), s.command, s.output};
            continue;
        }
        // The background commands' pipes move meanwhile, so that none stops on a full one.
        std::vector<process *> others;
        for (background &b : running)
            if (b.p)
                others.push_back(b.p.get());
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(command_timeout_ms);
        for (int i = 0;
             i < command_timeout_ms && p->running() && std::chrono::steady_clock::now() < deadline;
             ++i) {
            p->pump(5);
            for (process *o : others)
                o->pump(0);
        }
        const tool_tests::run_result r = p->finish(1000);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shapes_sorted(lines_printed(r)), shapes_sorted(s.output)) << r.out << r.err;
    }
    for (background &b : running)
        if (b.p)
            background_check(b, HasFailure() ? 1000 : command_timeout_ms);

    // Where host B's listener stored what host A sent.
    const std::string stored = home_[1] + "/in";
    const std::vector<std::string> files = {"msg-000001.bin", "msg-000002.bin"};
    EXPECT_EQ(tool_tests::dir_list(stored), files);
    for (const std::string &f : files)
        EXPECT_TRUE(tool_tests::file_read(stored + "/" + f) == sent) << f;
}
