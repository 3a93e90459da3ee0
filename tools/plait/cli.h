// The plait command-line tool: shared pieces of its commands.
#ifndef PLAIT_CLI_H
#define PLAIT_CLI_H

#include <cstdint>
#include <string>

#include <plait.h>

namespace cli {

// Exit codes, distinct per kind of failure.
enum exit_code : int {
    exit_ok = 0,
    exit_failed = 1,  // anything else
    exit_usage = 2,   // bad command line
    exit_no_peer = 3, // nobody listens at the address
    exit_refused = 4, // the peer or the transport refused the send
    exit_timeout = 5, // nothing arrived in time
    exit_corrupt = 6, // a message arrived damaged
};

// "2:100" or "0x40:0x10" into an address; false when it is not one.
bool addr_parse(const std::string &text, tarn_addr *out);
// "64M", "500k", "1G", "1000" into bytes; false when it is not a size.
bool size_parse(const std::string &text, uint64_t *out);
// "500ms", "2s", "1m", "250" (ms) into milliseconds; false when it is not a duration.
bool duration_parse(const std::string &text, uint64_t *out);

// "12.3 MiB" and the like.
std::string bytes_text(double bytes);
// Seconds since some fixed point, for timing.
double now_seconds();

// The line for a failed library result.
std::string result_text(uint32_t rc);
// The exit code for a failed send result on queue q.
int send_exit_code(uint32_t rc);

int demo_main(int argc, char **argv);
int send_main(int argc, char **argv);
int listen_main(int argc, char **argv);

} // namespace cli

#endif
