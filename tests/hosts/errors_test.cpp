// What the plait tool tells a user when a transfer to another host cannot start: each line
// names the destination's host (its endpoint in the node table) and the cause.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "cluster.h"
#include "host_tool.h"

namespace {

using tool_tests::process;

constexpr int sender_host = 0, listener_host = 1;

class HostsErrors : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!cl_.ok())
            GTEST_SKIP() << cl_.why();
        out_ = net_.dir(listener_host) + "/in";
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        file_ = hosts::pattern_file(net_, sender_host, "f.bin", 4096, 1);
        ASSERT_NE(file_, "");
    }

    process tool(int h, std::vector<std::string> args)
    {
        return hosts::host_tool(net_, cl_, h, std::move(args));
    }

    process listener() { return tool(listener_host, {"listen", "32:2", "--out", out_, "-q"}); }

    tool_tests::run_result send()
    {
        process p =
            tool(sender_host, {"send", "32:2", file_, "--from", "16:1", "--timeout", "3s", "-q"});
        return p.finish(60000);
    }

    // Node 0x20's endpoint, as the tool names it.
    std::string listener_endpoint() const
    {
        return "tcp://" + net_.addr(listener_host) + ":" +
               std::to_string(hosts::node_port_base + 1);
    }

    hosts::network net_{2};
    hosts::cluster cl_{net_, {0x10, 0x20}, {sender_host, listener_host}};
    std::string out_, file_;
};

} // namespace

TEST_F(HostsErrors, ANodeWithNoListenerIsNamedWithItsHost)
{
    const tool_tests::run_result r = send();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no connection to 32:2 at " + listener_endpoint() + " within 3 s"),
              std::string::npos)
        << r.err;
}

TEST_F(HostsErrors, APeerThatRefusesOurKeyIsNamedWithItsHost)
{
    // The sender's new key is in no other host's table.
    ASSERT_TRUE(cl_.rekey(sender_host));
    process l = listener();
    ASSERT_TRUE(l.wait_err("listening on", 20000)) << l.so_far().err;
    const tool_tests::run_result r = send();
    EXPECT_EQ(r.status, 4) << r.err; // a refusal
    EXPECT_NE(r.err.find("32:2 at " + listener_endpoint() + " refused our key"), std::string::npos)
        << r.err;
    l.signal(SIGTERM);
    EXPECT_EQ(l.finish(20000).status, 0);
    EXPECT_TRUE(tool_tests::dir_list(out_).empty());
}

TEST_F(HostsErrors, ASecondListenerOnANodeThisHostServesDoesNotStartDeaf)
{
    process first = listener();
    ASSERT_TRUE(first.wait_err("listening on", 20000)) << first.so_far().err;
    process second = tool(listener_host, {"listen", "32:3", "--out", out_, "-q"});
    const tool_tests::run_result r = second.finish(20000);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot open a queue at 32:3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("another process of this host serves its node"), std::string::npos)
        << r.err;
    // The first one still takes transfers from the other host.
    const tool_tests::run_result s = send();
    EXPECT_EQ(s.status, 0) << s.err;
    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(20000).status, 0);
    EXPECT_EQ(tool_tests::dir_list(out_).size(), 1u);
}
