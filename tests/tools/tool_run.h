// Running the real tool binaries from tests: arguments in, exit status and output out.
#ifndef PLAIT_TOOL_RUN_H
#define PLAIT_TOOL_RUN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tool_tests {

// How a run ended.
struct run_result {
    int status = -1; // the exit code; -1 when killed at the time-out or ended by a signal
    std::string out;
    std::string err;
};

// How a tool is started beyond its arguments.
struct spawn_options {
    std::string input;       // written to its standard input
    bool hold_input = false; // keep standard input open after input, until input_close()
    int err_fd = -1;         // where its standard error goes instead of a pipe
    // Runs in the child before the tool starts (namespaces, user ids); false makes the
    // child exit with 127.
    std::function<bool()> in_child;
};

// A tool running with its standard streams on pipes.
class process {
  public:
    // Starts path with args (argv[0] is path); input is written to its standard input,
    // which is then closed. err_fd: where its standard error goes instead of a pipe.
    process(const std::string &path, const std::vector<std::string> &args,
            const std::string &input = {}, int err_fd = -1);
    process(const std::string &path, const std::vector<std::string> &args,
            const spawn_options &how);
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads its output until standard error contains text; false after timeout_ms or at its
    // end.
    bool wait_err(const std::string &text, int timeout_ms = 10000);
    // The same, until standard error holds text count times.
    bool wait_err_count(const std::string &text, size_t count, int timeout_ms = 10000);
    // The same for standard output, and count times.
    bool wait_out(const std::string &text, size_t count = 1, int timeout_ms = 10000);
    // What it printed so far.
    const run_result &so_far() const { return result_; }
    // Waits for its end (killing it after timeout_ms) and reads all its output.
    run_result finish(int timeout_ms = 20000);
    // Moves what the pipes have within timeout_ms; false when both have ended.
    bool pump(int timeout_ms);
    // Whether it has not ended yet.
    bool running();
    // Writes more to its held standard input (all of it, waiting as needed); false when
    // it no longer reads.
    bool input_write(const std::string &data);
    // Closes its standard input.
    void input_close();
    // Sends it a signal.
    void signal(int sig);

  private:
    // Reads its output until got (its output or its error so far) holds text count times;
    // false after timeout_ms or at its end.
    bool wait_for(const std::string &got, const std::string &text, size_t count, int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool hold_input_ = false;
    std::string input_;
    size_t written_ = 0;
    run_result result_;
};

// Waits for the end of all of them, moving their pipes meanwhile (each may wait for
// another), and reads all their output; in the order given.
std::vector<run_result> finish_all(const std::vector<process *> &all, int timeout_ms = 20000);

// Runs path with args to its end.
run_result run(const std::string &path, const std::vector<std::string> &args,
               const std::string &input = {}, int timeout_ms = 20000);

// The plait tool and chronread, as built.
run_result run_plait(const std::vector<std::string> &args, const std::string &input = {});
run_result run_chronread(const std::vector<std::string> &args);

// The lines of text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);
// The whole content of a file ("" when it cannot be read), and whether it exists.
std::string file_read(const std::string &path);
bool file_exists(const std::string &path);
// Writes a file; false when that failed.
bool file_write(const std::string &path, const std::string &data);
// The names in a directory, sorted.
std::vector<std::string> dir_list(const std::string &dir);
// A field of /proc/PID/status in KiB ("VmHWM"), or -1.
long status_kib(pid_t pid, const std::string &field);
// The number after "key": in a JSON text; -1 when it is not there.
int64_t json_number(const std::string &json, const std::string &key);

} // namespace tool_tests

#endif
