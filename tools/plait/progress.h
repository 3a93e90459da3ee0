// The progress bar on standard error, and the watcher that moves it during a send.
#ifndef PLAIT_CLI_PROGRESS_H
#define PLAIT_CLI_PROGRESS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cli {

// A one-line bar, drawn only when standard error is a terminal and a transfer has run
// longer than a moment; otherwise it prints nothing. Safe to update from two threads.
class progress_bar {
  public:
    // label: what the bar shows before its figures ("sending"). quiet: never draw.
    progress_bar(const char *label, bool quiet);
    ~progress_bar();
    progress_bar(const progress_bar &) = delete;
    progress_bar &operator=(const progress_bar &) = delete;

    // Whether the bar can ever show.
    bool enabled() const { return enabled_; }
    // Starts timing a transfer of total bytes (0: not known).
    void start(uint64_t total);
    // Sets the transfer's size once it is known.
    void total_set(uint64_t total);
    // Bytes done so far; the bar never moves back within a transfer.
    void update(uint64_t done);
    // Erases the bar, so that a line can be printed; the next update draws it again.
    void erase();
    // Ends the transfer and erases the bar.
    void stop();

  private:
    void draw(double now);
    void erase_locked();

    std::mutex mutex_;
    const char *label_;
    bool enabled_;
    bool active_ = false;
    bool drawn_ = false;
    double start_ = 0;
    double last_draw_ = 0;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
};

// Moves a bar while one long send call runs: the library records every fragment it sends
// in this process's history ring, and a thread of ours reads them there. Without a ring
// (or a bar) it does nothing, and the bar moves once per message.
class send_watch {
  public:
    // bar: the bar to move; opcode: that of the data messages.
    send_watch(progress_bar &bar, uint32_t opcode);
    ~send_watch();
    send_watch(const send_watch &) = delete;
    send_watch &operator=(const send_watch &) = delete;

    // Announces the next data message: its offset in the transfer and its length. Call it
    // before sending the message.
    void message_add(uint64_t offset, uint32_t len);

  private:
    struct span {
        uint64_t offset;
        uint32_t len;
    };
    void run();

    progress_bar &bar_;
    uint32_t opcode_;
    std::string ring_path_;
    std::mutex mutex_;
    std::vector<span> messages_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace cli

#endif
