// What the tests of plait send and plait listen share: a listener at 1:100 writing to an
// output directory of the test's own, input files, and random data.
#ifndef PLAIT_TRANSFER_FIXTURE_H
#define PLAIT_TRANSFER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool_run.h"

namespace tool_tests {

// Where the listener of these tests listens.
extern const std::string listen_at;

// n bytes from a generator seeded with seed.
std::string random_bytes(size_t n, uint32_t seed);
// n bytes of log-like text that compresses well.
std::string log_text(size_t n);
bool contains(const std::string &hay, const std::string &needle);
// How many times needle is in hay.
size_t count_of(const std::string &hay, const std::string &needle);

// A terminal for a tool's standard error, read from its far end.
class terminal {
  public:
    terminal();
    ~terminal();
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;

    // The end the tool writes to; close_tool_end() once the tool has it.
    int tool_end() const { return tool_; }
    void close_tool_end();
    // Reads what the tool wrote until text shows (or, with text empty, until timeout_ms
    // passes with nothing new); whether it showed.
    bool read_until(const std::string &text, int timeout_ms = 10000);
    // Everything read so far.
    const std::string &text() const { return text_; }

  private:
    int ours_ = -1;
    int tool_ = -1;
    std::string text_;
};

// Each test gets an output directory inside its own history directory.
class transfer_fixture : public ::testing::Test {
  protected:
    void SetUp() override;

    // A listener at 1:100 writing to the output directory, once its queue is open.
    std::unique_ptr<process> listener(const std::vector<std::string> &extra,
                                      const spawn_options &how = {});
    // A file of ours to send.
    std::string input(const std::string &name, const std::string &data);

    std::string out_;
};

} // namespace tool_tests

#endif
