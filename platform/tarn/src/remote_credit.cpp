// Flow control between processes: the sender's credits and the receiver's account.
#include "remote_credit.h"

#include <chrono>
#include <new>

#include "internal.h"

namespace tarn {

// Takes len bytes and one message from dest's room, or waits on cv_ until grant or reset_node
// refills it. A deadline of 0 or one already past allows a single try, and a negative one does not
// mean forever.
bool credit_out::take(const credit_key &dest, uint32_t len, int64_t deadline_ns)
{
    std::unique_lock<std::mutex> lock(mu_);
    room *r = nullptr;
    try {
        r = &rooms_[dest];
    } catch (const std::bad_alloc &) {
        // Sent without flow control rather than refused.
        return true;
    }
    for (;;) {
        // Both counts must suffice: an empty payload still costs one message, and 100 bytes left
        // with 0 messages lets nothing through.
        if (r->bytes >= len && r->msgs >= 1) {
            r->bytes -= len;
            r->msgs -= 1;
            return true;
        }
        const int64_t left = deadline_ns - monotonic_ns();
        if (deadline_ns == 0 || left <= 0)
            return false;
        // All destinations share cv_, so a wake-up may be for another one; the loop checks the
        // room again and works out the time left anew.
        cv_.wait_for(lock, std::chrono::nanoseconds(left));
    }
}

void credit_out::give_back(const credit_key &dest, uint32_t len)
{
    grant(dest, len, 1);
}

void credit_out::grant(const credit_key &dest, uint64_t bytes, uint32_t msgs)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = rooms_.find(dest);
        // A room exists only once take has asked for it, so credit for any other destination is
        // dropped.
        if (it == rooms_.end())
            return;
        // Never more than a window: a credit of a process gone since cannot add to it.
        it->second.bytes =
            it->second.bytes + bytes > window_bytes ? window_bytes : it->second.bytes + bytes;
        it->second.msgs =
            it->second.msgs + msgs > window_msgs ? window_msgs : it->second.msgs + msgs;
    }
    cv_.notify_all();
}

void credit_out::reset_node(uint32_t node)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &[key, r] : rooms_) {
            // The room is overwritten, not erased, because a waiting take still holds a pointer to
            // it.
            if (key.node == node)
                r = room{};
        }
    }
    cv_.notify_all();
}

bool credit_note(std::vector<credit_taken> &taken, uint32_t node, uint32_t epoch, uint32_t len)
{
    credit_taken *t = nullptr;
    for (credit_taken &e : taken) {
        if (e.node == node && e.epoch == epoch)
            t = &e;
    }
    if (t == nullptr) {
        try {
            taken.push_back({node, epoch, 0, 0});
        } catch (const std::bad_alloc &) {
            // This message goes uncounted, so its room is not given back through this account.
            return false;
        }
        t = &taken.back();
    }
    t->bytes += len;
    t->msgs += 1;
    // Half a window of either kind makes credit due, before the sender's room is used up.
    return t->bytes >= window_bytes / 2 || t->msgs >= window_msgs / 2;
}

std::vector<credit_taken> credit_due(std::vector<credit_taken> &taken, bool all)
{
    std::vector<credit_taken> due;
    for (size_t i = 0; i < taken.size();) {
        const credit_taken &t = taken[i];
        if (all || t.bytes >= window_bytes / 2 || t.msgs >= window_msgs / 2) {
            try {
                due.push_back(t);
            } catch (const std::bad_alloc &) {
                // Entries not yet copied stay in taken for a later call.
                break;
            }
            // The last entry fills the gap and i stays put, so that entry is tested next: with A,
            // B, C and A due, C moves to index 0. Order is not kept.
            taken[i] = taken.back();
            taken.pop_back();
        } else {
            ++i;
        }
    }
    return due;
}

} // namespace tarn
