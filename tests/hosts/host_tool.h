// The plait tool run on a test host, with that host's node table.
#ifndef PLAIT_TEST_HOSTS_HOST_TOOL_H
#define PLAIT_TEST_HOSTS_HOST_TOOL_H

#include <string>
#include <vector>

#include <sys/resource.h>

#include "cluster.h"
#include "tool_run.h"

namespace hosts {

// The tool on host h with args, then --nodes and h's table unless local; nofile, when not
// 0, is its descriptor limit.
inline tool_tests::process host_tool(network &net, const cluster &cl, int h,
                                     std::vector<std::string> args, bool local = false,
                                     rlim_t nofile = 0)
{
    if (!local) {
        args.push_back("--nodes");
        args.push_back(cl.table(h));
    }
    tool_tests::spawn_options how;
    how.in_child = [&net, h, nofile] {
        const rlimit lim{nofile, nofile};
        return net.enter(h) && (nofile == 0 || setrlimit(RLIMIT_NOFILE, &lim) == 0);
    };
    return tool_tests::process(PLAIT_TOOL_PATH, args, how);
}

} // namespace hosts

#endif
