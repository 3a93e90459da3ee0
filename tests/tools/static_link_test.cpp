// A program linked with libplait.a starts the library as one linked with libplait.so
// does, without calling plait_init: the examples' C receiver and sender, linked so.
#include <gtest/gtest.h>

#include <string>

#include "tool_run.h"

using namespace tool_tests;

namespace {

// "N C" of the line "...: N bytes ..., checksum C" that the examples print.
std::string figures(const std::string &out)
{
    for (const auto &line : lines_of(out)) {
        const size_t bytes = line.find(": ");
        const size_t sum = line.find("checksum ");
        if (bytes != std::string::npos && sum != std::string::npos)
            return line.substr(bytes + 2, line.find(' ', bytes + 2) - bytes - 2) + " " +
                   line.substr(sum + 9);
    }
    return "";
}

TEST(StaticLink, AStaticallyLinkedReceiverGathersWithoutPlaitInit)
{
    process receiver(STATIC_receiver_PATH, {"1:100", "20"});
    ASSERT_TRUE(receiver.wait_out("receiver: listening on 1:100")) << receiver.finish().err;
    auto sent = run(STATIC_sender_PATH, {"1:100", "2:100", "3000000"});
    auto got = receiver.finish();
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(figures(got.out).rfind("3000000 ", 0), 0u) << got.out;
    EXPECT_EQ(figures(got.out), figures(sent.out)) << sent.out;
}

} // namespace
