// plait listen on SIGUSR1: the messages it still gathers, on standard error, as they stand;
// and plait stat sees the same held.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <harness.h>
#include <plait.h>
#include <tarn.h>

#include "tool_run.h"
#include "transfer_fixture.h"

using namespace tool_tests;

namespace {

class ToolInflight : public transfer_fixture {};

TEST_F(ToolInflight, SigusrListsWhatTheListenerStillGathers)
{
    auto l = listener({"--timeout", "30s", "--quiet"});
    l->signal(SIGUSR1);
    ASSERT_TRUE(l->wait_err("in flight: 0 incomplete messages\n")) << l->so_far().err;

    // Two of the three fragments of a message; the third comes later. Later fragments
    // name the message by the id of its first.
    harness::queue from(tarn_addr{2, 777});
    std::vector<harness::frag> frags = harness::message_frags(3000, 1000, 4);
    uint32_t id = 0;
    ASSERT_EQ(harness::frag_post(from.q(), tarn_addr{1, 100}, frags[0], &id), 0);
    for (harness::frag &f : frags)
        f.relate_id = id;
    ASSERT_EQ(harness::frag_post(from.q(), tarn_addr{1, 100}, frags[1]), 0);
    // Asked until both have arrived: the list is what the library holds at that moment.
    const std::string who =
        "  from 2:777, relate id " + std::to_string(id) + ", sync event 0, ZEL ";
    const std::string what = ": 2000 of 3000 bytes in 2 fragments, ";
    const auto listed = [&] {
        for (const std::string &line : lines_of(l->so_far().err))
            if (line.rfind(who, 0) == 0 && line.find(what) != std::string::npos)
                return true;
        return false;
    };
    for (int i = 0; i < 50 && !listed(); ++i) {
        l->signal(SIGUSR1);
        l->wait_err(what, 200);
    }
    ASSERT_TRUE(listed()) << l->so_far().err;
    EXPECT_NE(l->so_far().err.find("in flight: 1 incomplete message\n"), std::string::npos)
        << l->so_far().err;
    auto st = run_plait({"stat", std::to_string(l->pid()), "--json"});
    EXPECT_NE(st.out.find("\"incomplete_msgs\":1,"), std::string::npos) << st.out;

    ASSERT_EQ(harness::frag_post(from.q(), tarn_addr{1, 100}, frags[2]), 0);
    ASSERT_TRUE(l->wait_out("3000 bytes in 3 fragments")) << l->so_far().out;
    l->signal(SIGUSR1);
    // The second such list: the first came before the message.
    EXPECT_TRUE(l->wait_err_count("in flight: 0 incomplete messages\n", 2)) << l->so_far().err;
    EXPECT_TRUE(l->running()) << "SIGUSR1 does not stop the listener";
    l->signal(SIGTERM);
    EXPECT_EQ(l->finish().status, 0);
}

} // namespace
