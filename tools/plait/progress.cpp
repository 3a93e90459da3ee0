// The progress bar and the send watcher.
#include "progress.h"

#include <cstdio>
#include <cstring>

#include <chron.h>
#include <plait.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"

namespace cli {

namespace {

// How long a transfer runs before the bar shows, and how often it is redrawn.
constexpr double show_after = 0.3;
constexpr double redraw_every = 0.1;

// A failed ioctl or a reported width under 40, 0 included, gives 80.
int terminal_columns()
{
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40)
        return ws.ws_col;
    return 80;
}

} // namespace

// With quiet set, or stderr not a terminal, the bar stays off: update returns at once and
// send_watch starts no thread.
progress_bar::progress_bar(const char *label, bool quiet)
    : label_(label), enabled_(!quiet && isatty(STDERR_FILENO) == 1)
{
}

progress_bar::~progress_bar()
{
    stop();
}

// Begins a new transfer. A total of 0 means unknown, and draw then shows only bytes and rate.
// last_draw_ at 0 lets the first redraw through as soon as show_after has passed.
void progress_bar::start(uint64_t total)
{
    std::lock_guard<std::mutex> lock(mutex_);
    erase_locked();
    active_ = true;
    start_ = now_seconds();
    last_draw_ = 0;
    total_ = total;
    done_ = 0;
}

void progress_bar::total_set(uint64_t total)
{
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
}

void progress_bar::update(uint64_t done)
{
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_)
        return;
    // done is the running total, not an increment. A smaller value is ignored, so an estimate from
    // send_watch cannot move the bar back.
    if (done > done_)
        done_ = done;
    double now = now_seconds();
    if (now - start_ >= show_after && now - last_draw_ >= redraw_every)
        draw(now);
}

// Clears the line for other output but leaves active_ set, so a later update draws again; after
// stop nothing is drawn until the next start.
void progress_bar::erase()
{
    std::lock_guard<std::mutex> lock(mutex_);
    erase_locked();
}

void progress_bar::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    erase_locked();
    active_ = false;
}

// The caller holds mutex_. std::mutex cannot be locked twice by one thread, so start and stop use
// this and not erase.
void progress_bar::erase_locked()
{
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

// Called from update with mutex_ held.
void progress_bar::draw(double now)
{
    last_draw_ = now;
    double secs = now - start_;
    std::string rate = bytes_text(static_cast<double>(done_) / (secs > 0 ? secs : 1)) + "/s";
    std::string line = label_;
    if (total_ != 0) {
        // The cap keeps filled within width; otherwise width - filled would go negative and turn
        // into a huge size_t below.
        uint64_t shown = done_ < total_ ? done_ : total_;
        double frac = static_cast<double>(shown) / static_cast<double>(total_);
        // 56 columns are kept for the text around the bar: a terminal of 80 gives 24, 100 gives 44
        // cut to 40, and 60 gives 4 raised to 10. Half done at 80 columns fills 12 of 24.
        int width = terminal_columns() - 56;
        if (width > 40)
            width = 40;
        if (width < 10)
            width = 10;
        int filled = static_cast<int>(frac * width);
        char pct[16];
        std::snprintf(pct, sizeof pct, " %3d%% [", static_cast<int>(frac * 100));
        line += pct;
        line.append(static_cast<size_t>(filled), '#');
        line.append(static_cast<size_t>(width - filled), '-');
        line += "] ";
        line += bytes_text(static_cast<double>(shown));
        line += " of ";
        line += bytes_text(static_cast<double>(total_));
    } else {
        line += ' ';
        line += bytes_text(static_cast<double>(done_));
    }
    line += "  ";
    line += rate;
    // Drawn over the previous line; the clear at the end removes what a longer one left behind.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

send_watch::send_watch(progress_bar &bar, uint32_t opcode) : bar_(bar), opcode_(opcode)
{
    if (!bar_.enabled())
        return;
    // The path holds this process's own pid: the watcher reads back what the library records in
    // this same process.
    ring_path_ = std::string(chron_dir_get()) + "/" + std::to_string(PLAIT_HIST_UUID) + "-" +
                 std::to_string(static_cast<long>(getpid())) + ".ring";
    // Started last, because run reads ring_path_ without a lock.
    thread_ = std::thread([this] { run(); });
}

// The thread uses this object and bar_, so it must end before either goes away. The join can take
// one 50 ms pause; with the bar off there is no thread to join.
send_watch::~send_watch()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

// Messages must be added in the order they are sent, since run uses its count of finished messages
// as the index into messages_.
void send_watch::message_add(uint64_t offset, uint32_t len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(span{offset, len});
}

// Follows the library's history to turn recorded fragments into bytes for the bar. Each pass reads
// the new records, advances current and sent, then reports the message's offset plus the share of
// it that was sent.
void send_watch::run()
{
    const timespec pause{0, 50 * 1000 * 1000};
    chron_reader *r = nullptr;
    size_t current = 0;     // the data message being sent
    uint32_t sent = 0;      // its fragments recorded so far
    uint32_t frags = 0;     // its fragments in all
    uint32_t announced = 0; // fragments named by the last "First fragment" line
    bool fresh = false;     // that line came after the last recorded fragment
    while (!stop_) {
        // The library opens its ring with its first recorded line, so it may come late.
        if (r == nullptr && chron_reader_open(ring_path_.c_str(), &r) != 0)
            r = nullptr;
        chron_record rec;
        // Noted before reading, so that records lost during this pass show up as a difference
        // afterwards.
        uint64_t lost = r != nullptr ? chron_reader_lost(r) : 0;
        while (r != nullptr && chron_reader_next(r, &rec) == 1) {
            uint32_t total_len, total_frags;
            if (rec.kind == CHRON_KIND_TEXT && rec.text != nullptr &&
                std::sscanf(rec.text, "(PLAIT):First fragment: Total length:%u Total fragments:%u",
                            &total_len, &total_frags) == 2) {
                // Only held here until a data fragment follows, because the line may belong to a
                // manifest and must not change the count of the data message.
                announced = total_frags;
                fresh = true;
            } else if (rec.kind == CHRON_KIND_TARN && rec.event == CHRON_TARN_SENT) {
                // A synchronous fragment is recorded with the listener's response to it;
                // manifests are never synchronous.
                const bool data = rec.tarn.msg_type == TARN_MSG_RESPONSE ||
                                  (rec.tarn.msg_type == TARN_MSG_SENT && rec.tarn.opc == opcode_);
                if (!data) {
                    fresh = false; // a manifest: its line named its own fragments
                    continue;
                }
                if (fresh) {
                    frags = announced;
                    sent = 0;
                    fresh = false;
                }
                // If no announcement was seen, frags is 0 and a single record completes the
                // message.
                if (++sent >= frags) {
                    ++current;
                    sent = 0;
                    frags = 0;
                }
            }
        }
        // Records overwritten before we read them: take them for fragments of ours.
        if (r != nullptr && chron_reader_lost(r) != lost && frags != 0) {
            uint64_t more = chron_reader_lost(r) - lost;
            // The guess stops one short of the end, so only a recorded fragment completes a
            // message. With 6 of 10 sent, 3 lost records give 9, and 5 lost ones also give 9.
            sent = more >= frags - sent ? frags - 1 : sent + static_cast<uint32_t>(more);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (current < messages_.size()) {
                const span &s = messages_[current];
                // Widened to 64 bits because len * sent can pass 32 bits. A message of 1000000
                // bytes with 3 of 4 fragments sent counts as 750000.
                uint64_t part = frags != 0 ? static_cast<uint64_t>(s.len) * sent / frags : 0;
                bar_.update(s.offset + part);
            } else if (!messages_.empty()) {
                bar_.update(messages_.back().offset + messages_.back().len);
            }
        }
        nanosleep(&pause, nullptr);
    }
    chron_reader_close(r);
}

} // namespace cli
