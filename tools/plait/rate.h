// Lines that peers can cause without limit (refusals), printed at most once a second per
// kind: the next line that prints says how many were held back.
#ifndef PLAIT_CLI_RATE_H
#define PLAIT_CLI_RATE_H

#include <cstdint>
#include <string>

namespace cli {

class line_limit {
  public:
    // Whether a line of this kind may print now (now: now_seconds()). A line held back is
    // counted.
    bool allow(double now);
    // " (and 3 more like it)" for the line allowed, and starts counting again; "" when
    // none were held back.
    std::string held_text();
    // Lines held back since the last one printed.
    uint64_t held() const { return held_; }

  private:
    double last_ = -1e9;
    uint64_t held_ = 0;
};

} // namespace cli

#endif
