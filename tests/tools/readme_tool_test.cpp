// The README's session with the tools, run as it is written: its output must be the one
// the README shows, numbers aside, so that the README never goes stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "readme_session.h"
#include "test_env.h"
#include "tool_run.h"

using namespace tool_tests;
using readme_session::shape;

namespace {

// A console block's commands (after "$ ") and the output lines it shows.
struct session {
    std::vector<std::string> commands;
    std::vector<std::string> output;
};

// The commands (after "$ ") of the README section that starts with heading, and the
// output lines its console blocks show.
session section_session(const std::string &readme, const std::string &heading)
{
    session s;
    for (const auto &line : readme_session::console_lines(readme, heading)) {
        if (line.rfind("$ ", 0) == 0)
            s.commands.push_back(line.substr(2));
        else
            s.output.push_back(line);
    }
    return s;
}

// The queue a command like "plait listen 1:100 ... &" opens in the background, as
// tarn names it ("/00000001/00000064"), or "".
std::string background_queue(const std::string &command)
{
    const std::string head = "plait listen ";
    if (command.rfind(head, 0) != 0 || command.empty() || command.back() != '&')
        return "";
    unsigned long node = 0, sap = 0;
    if (std::sscanf(command.c_str() + head.size(), "%lu:%lu", &node, &sap) != 2)
        return "";
    char name[64];
    std::snprintf(name, sizeof name, "/%08lx/%08lx", node, sap);
    return name;
}

std::string dir_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

TEST(ReadmeTool, TheSessionPrintsWhatTheReadmeShows)
{
    const session s = section_session(file_read(PLAIT_README_PATH), "## The tool");
    ASSERT_GE(s.commands.size(), 5u) << "no console session in the README's tool section";

    // The commands in a directory of their own, with the tools first on the PATH. A
    // listener started in the background is waited for until its queue is open, as a
    // person typing the next command would have.
    const std::string dir = std::string(test_history_dir()) + "/session";
    std::string script = "set -u\nmkdir " + dir + " && cd " + dir + " || exit 99\n";
    script += "PATH=" + dir_of(PLAIT_TOOL_PATH) + ":" + dir_of(CHRONREAD_PATH) + ":$PATH\n";
    for (const auto &c : s.commands) {
        script += c + "\n";
        if (std::string queue = background_queue(c); !queue.empty())
            script += "i=0; while ! grep -q \"@tarn/$TARN_DOMAIN" + queue +
                      "\" /proc/net/unix && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n";
    }
    script += "wait\n";
    auto r = run("/bin/sh", {"-c", script}, "", 60000);
    EXPECT_EQ(r.status, 0) << r.err;

    // The listener's lines come between the senders' in an order of their own. The
    // session ran in a transport domain of its own, where the README's runs in the default.
    const char *domain = std::getenv("TARN_DOMAIN");
    const std::string ours = std::string("(transport domain ") + (domain ? domain : "") + ")";
    std::vector<std::string> want, got;
    for (const auto &l : s.output)
        want.push_back(shape(l));
    for (const auto &text : {r.out, r.err}) {
        for (std::string l : lines_of(text)) {
            if (size_t at = l.find(ours); domain != nullptr && at != std::string::npos)
                l.replace(at, ours.size(), "(transport domain default)");
            got.push_back(shape(l));
        }
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "stdout:\n" << r.out << "stderr:\n" << r.err;
}

} // namespace
