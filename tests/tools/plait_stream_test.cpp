// plait send of a stream: what standard input brings goes to the listener while it
// comes, each piece checked as a message of the one transfer, stored once at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_run.h"
#include "transfer_fixture.h"

using namespace tool_tests;

namespace {

class ToolStream : public transfer_fixture {};

TEST_F(ToolStream, LinesArriveAsTheyAreWrittenAndAreStoredOnce)
{
    auto l = listener({"--count", "1"});
    spawn_options how;
    how.hold_input = true;
    process s(PLAIT_TOOL_PATH, {"send", listen_at, "-", "--name", "app.log"}, how);
    const std::vector<std::string> lines = {"first line\n", "second line\n", "third line\n"};
    std::string all;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_TRUE(s.input_write(lines[i]));
        all += lines[i];
        // The listener has it, checked against its manifest, while the input stays open.
        const std::string line = "verified, part " + std::to_string(i + 1) + " (app.log)\n";
        ASSERT_TRUE(l->wait_out(line)) << l->so_far().out;
        EXPECT_TRUE(s.running());
    }
    EXPECT_TRUE(dir_list(out_).empty()) << "a transfer is named only once all of it is there";
    s.input_close();
    auto r = s.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "sent app.log to 1:100: " + std::to_string(all.size()) + " bytes"))
        << r.out;
    auto lr = l->finish();
    EXPECT_EQ(lr.status, 0) << lr.err;
    EXPECT_EQ(count_of(lr.out, "transfer 1 from "), 1u) << lr.out;
    EXPECT_EQ(dir_list(out_), std::vector<std::string>{"msg-000001.bin"});
    EXPECT_EQ(file_read(out_ + "/msg-000001.bin"), all);
}

} // namespace
