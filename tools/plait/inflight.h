// plait listen's answer to SIGUSR1: the messages the library still gathers, on standard
// error, without stopping.
#ifndef PLAIT_CLI_INFLIGHT_H
#define PLAIT_CLI_INFLIGHT_H

#include <csignal>
#include <string>

namespace cli {

// Set by SIGUSR1 once inflight_signal_catch ran; the receiving loop clears it and prints.
extern volatile std::sig_atomic_t inflight_requested;
// Makes SIGUSR1 ask for the list instead of ending the process.
void inflight_signal_catch();

// The incomplete messages the library holds (plait_inflight_get), oldest first, as lines.
std::string inflight_text();

} // namespace cli

#endif
