// The plait command-line tool: shared pieces of its commands.
#ifndef PLAIT_CLI_H
#define PLAIT_CLI_H

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include <plait.h>

namespace cli {

// Exit codes, distinct per kind of failure.
enum exit_code : int {
    exit_ok = 0,
    exit_failed = 1,     // anything else
    exit_usage = 2,      // bad command line
    exit_no_peer = 3,    // nobody listens at the address
    exit_refused = 4,    // the listener refused the transfer, or never took it
    exit_timeout = 5,    // nothing (or not all of a transfer, or no confirmation) in time
    exit_corrupt = 6,    // a message arrived damaged or did not match its manifest
    exit_not_stored = 7, // the listener could not store the transfer
};

// The exit code of a process stopped by signal sig: 128 + sig, as shells report it.
constexpr int exit_signalled(int sig)
{
    return 128 + sig;
}

// The tool's default opcode for data messages.
constexpr uint32_t default_opcode = 1;

// "2:100" or "0x40:0x10" into an address; false when it is not one.
bool addr_parse(const std::string &text, tarn_addr *out);
// "64M", "500k", "1.5G", "1000" into bytes (k, M, G are powers of 1024); false when it is
// not a size.
bool size_parse(const std::string &text, uint64_t *out);
// "500ms", "2s", "1.5s", "1m", "10" (seconds) into milliseconds; false when it is not a
// duration.
bool duration_parse(const std::string &text, uint64_t *out);

// "12.3 MiB" and the like.
std::string bytes_text(double bytes);
// "1 message", "2 messages": n and the word, plural unless n is 1.
std::string count_text(uint64_t n, const char *word);
// The transport domain this process meets others in, as the messages name it.
std::string domain_text();
// "500 ms", "30 s", "1.5 s".
std::string ms_text(uint64_t ms);
// "2:100".
std::string addr_text(const tarn_addr &a);
// Seconds since some fixed point, for timing.
double now_seconds();

// The line for a failed library result.
std::string result_text(uint32_t rc);
// The transport's errno inside a failed library result, or 0 when it is another failure.
int result_errno(uint32_t rc);
// Whether a failed send found no queue at its destination.
bool peer_gone(uint32_t rc);
// The exit code for a failed send: a missing peer, a time-out, else a refusal.
int send_exit_code(uint32_t rc);

// Loads the node table at path for the transport (--nodes); false with the reason on
// standard error.
bool nodes_load(const std::string &path);
// Why tarn_open failed with rc: the node table's complaint when it had one.
std::string open_error_text(int rc);

// Registers the trace callback that prints the library's lines on standard error with
// their levels.
void trace_enable();

// Set by SIGINT and SIGTERM once stop_signals_catch ran; long waits check it.
extern volatile std::sig_atomic_t stop_requested;
// The signal that set stop_requested (SIGINT or SIGTERM), else 0.
extern volatile std::sig_atomic_t stop_signal;
// Makes SIGINT and SIGTERM end waits (stop_requested) instead of the process.
void stop_signals_catch();
// Runs fn on signal sig; a wait in progress ends (EINTR) rather than going on.
void signal_catch(int sig, void (*fn)(int));

// Walks a command's arguments: options as --name VALUE or --name=VALUE, and operands.
class args {
  public:
    args(int argc, char **argv, const char *usage) : argc_(argc), argv_(argv), usage_(usage) {}

    // Moves to the next argument; false after the last.
    bool next();
    // Whether the current argument is an operand: "-", or anything not starting with "-",
    // or everything after "--".
    bool operand() const { return operand_; }
    // The current argument (for an option, its name without "=VALUE").
    const std::string &text() const { return name_; }
    // Whether the current argument is the option name (or one of its two spellings).
    bool is(const char *name, const char *alias = nullptr) const;
    // Whether the current argument asks for help.
    bool help() const { return !operand_ && (name_ == "--help" || name_ == "-h"); }
    // The current option's value: after "=" or the next argument. False (with a message on
    // standard error) when there is none.
    bool value(std::string *out);
    // Whether the current option carried "=VALUE" although it takes none.
    bool stray_value() const { return has_inline_; }
    // Prints what is wrong and where to read more; returns exit_usage.
    int fail(const std::string &what) const;
    // Prints the usage text on standard output; returns exit_ok.
    int print_help() const;
    // Answers --help and --version, which every command takes: its exit code, or -1 when
    // the current argument is neither.
    int answer_common() const;

  private:
    int argc_;
    char **argv_;
    const char *usage_;
    int i_ = 0;
    bool operand_ = false;
    bool dashdash_ = false;
    bool has_inline_ = false;
    std::string name_;
    std::string inline_;
};

// Prints "NAME VERSION" (the library's version) on standard output; returns exit_ok.
int version_print(const char *name);

int demo_main(int argc, char **argv);
int send_main(int argc, char **argv);
int listen_main(int argc, char **argv);
int stat_main(int argc, char **argv);

} // namespace cli

#endif
