// --nodes: the transport's node table, which names the nodes on other hosts.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace cli {

bool nodes_load(const std::string &path)
{
    const int rc = tarn_nodes_load(path.c_str());
    if (rc == 0)
        return true;
    const char *why = tarn_nodes_error();
    std::fprintf(stderr, "plait: --nodes %s: %s\n", path.c_str(),
                 why != nullptr && *why != '\0' ? why : std::strerror(-rc));
    return false;
}

std::string open_error_text(int rc)
{
    // A bad table named by TARN_NODES makes the open fail: its complaint says more.
    const char *why = tarn_nodes_error();
    if (why != nullptr && *why != '\0')
        return why;
    // A runtime directory that is not ours: whose it is and what to do.
    why = tarn_dir_error();
    if (why != nullptr && *why != '\0')
        return why;
    if (rc == -EADDRINUSE)
        return "a queue is open there already, or another process of this host serves its "
               "node for other hosts";
    return std::strerror(-rc);
}

} // namespace cli
