// plait send --compress: the summary gives the size that went on the wire and its ratio,
// as the listener received it, and messages that did not shrink are counted in plain.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "tool_run.h"
#include "transfer_fixture.h"

using namespace tool_tests;

namespace {

class ToolCompress : public transfer_fixture {};

TEST_F(ToolCompress, TheSummaryGivesTheSizeTheListenerReceived)
{
    const uint64_t chunk = 4 << 20;
    const struct {
        const char *what;
        std::string data;
        uint64_t plain; // bytes of the messages that go plain
        const char *after_ratio;
    } cases[] = {
        {"text on the default threads", log_text(2 * chunk + 1000), 0, ")"},
        {"text, then bytes that do not shrink", log_text(chunk) + random_bytes(chunk, 5), chunk,
         "; 1 plain: they did not shrink)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto l = listener({"--quiet"});
        auto r = run_plait({"send", listen_at, input("data.txt", c.data), "--compress", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto st = run_plait({"stat", std::to_string(l->pid()), "--json"});
        l->signal(SIGTERM);
        l->finish();
        // What the listener restored came as the units the sender made.
        const int64_t units = json_number(st.out, "restored_in_bytes");
        ASSERT_GT(units, 0) << st.out;
        const uint64_t wire = static_cast<uint64_t>(units) + c.plain;
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.1f:1",
                      static_cast<double>(c.data.size()) / static_cast<double>(wire));
        const std::string says =
            "compressed to " + std::to_string(wire) + " bytes (" + ratio + c.after_ratio + ", ";
        EXPECT_TRUE(contains(r.out, says)) << r.out << "\nnot: " << says;
        std::remove((out_ + "/msg-000001.bin").c_str());
    }
}

} // namespace
