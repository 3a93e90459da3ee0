// What the listener says about a transfer, as its sender hears it: the statuses on the
// manifest's opcode from the listener's queue, for this transfer.
#ifndef PLAIT_CLI_ANSWERS_H
#define PLAIT_CLI_ANSWERS_H

#include <cstdint>

#include <plait.h>

#include "receive.h"
#include "status.h"

namespace cli {

class answers {
  public:
    answers(tarn_q q, tarn_addr listener, uint32_t transfer_id)
        : q_(q), listener_(listener), id_(transfer_id), g_(q)
    {
    }

    // Waits up to timeout_ms (0: only what is there) for the listener's next word on the
    // transfer, probes aside. False when none came, or a stop was asked (stopped()).
    bool wait(int timeout_ms, status *out);
    // The transfer whose words are waited for from now on.
    void transfer_set(uint32_t transfer_id) { id_ = transfer_id; }
    // Whether stop_requested ended the last wait.
    bool stopped() const { return g_.stopped(); }
    // From now on, words on any transfer count (a send of several files tells them apart).
    void any_transfer() { any_ = true; }

  private:
    tarn_q q_;
    tarn_addr listener_;
    uint32_t id_;
    bool any_ = false;
    gatherer g_;
};

} // namespace cli

#endif
