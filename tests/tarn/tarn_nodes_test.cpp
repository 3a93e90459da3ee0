// Node tables as people write them: a public key given inline is read whole whatever Z85
// characters it holds, '#' among them, and a comment still ends a line after a space.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <tarn.h>
#include <zmq.h>

#include "test_env.h"

namespace {

// A public key whose Z85 text holds c; "" when none came in a bounded number of tries.
std::string key_with(char c)
{
    char pub[41], secret[41];
    for (int i = 0; i < 2000; ++i)
        if (zmq_curve_keypair(pub, secret) == 0 && std::string(pub).find(c) != std::string::npos)
            return pub;
    return "";
}

bool text_write(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    bool ok = f != nullptr && std::fputs(text.c_str(), f) >= 0;
    return f != nullptr && std::fclose(f) == 0 && ok;
}

} // namespace

TEST(TarnNodes, AnInlineKeyIsReadWholeAndACommentEndsALineAfterASpace)
{
    const std::string key = key_with('#');
    ASSERT_EQ(key.size(), 40u);
    const struct {
        const char *name;
        std::string line;
    } cases[] = {
        {"inline key holding '#'", "7 tcp://127.0.0.1:7001 " + key + "\n"},
        {"inline key, then a comment", "7 tcp://127.0.0.1:7001 " + key + "  # host seven\n"},
    };
    const std::string path = std::string(test_history_dir()) + "/inline.nodes";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(text_write(path, "plain\n" + c.line));
        EXPECT_EQ(tarn_nodes_load(path.c_str()), 0) << tarn_nodes_error();
        EXPECT_EQ(tarn_nodes_load(nullptr), 0);
    }
}
