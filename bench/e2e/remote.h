// plait over the transport's remote nodes on loopback TCP: the node table both benchmark
// processes load before they open their queues.
#ifndef PLAIT_BENCH_E2E_REMOTE_H
#define PLAIT_BENCH_E2E_REMOTE_H

#include <string>

namespace bench {

// Writes a node table for the remote receiver and sender nodes (endpoints::remote_*) on
// free loopback ports, with CURVE keys unless plain, in a new directory, and loads it for
// this process (and so for the receiver forked from it). False with the reason in why.
bool remote_table_make(bool plain, std::string &dir, std::string &why);
// Removes the directory remote_table_make made.
void remote_table_remove(const std::string &dir);

} // namespace bench

#endif
