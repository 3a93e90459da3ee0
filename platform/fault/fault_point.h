// A fault point: makes the Nth call of an operation fail, for tests of failure paths.
// Header-only and cheap (a compare of a zero counter on the hot path), so every build
// carries it. Each service keeps one point per operation and exposes setters in its
// test-control header.
#ifndef PLATFORM_FAULT_POINT_H
#define PLATFORM_FAULT_POINT_H

#include <cstdint>

namespace fault {

struct point {
    uint32_t nth = 0;    // 0: disarmed; else the call (1 = the next one) that fails
    uint32_t calls = 0;  // calls seen since the point was armed
    int result = 0;      // what the failing call returns, where it returns a code
    int err = 0;         // the error number the failing call reports
    bool sticky = false; // every call from the Nth on fails
};

inline void arm(point &p, uint32_t nth, int result, int err, bool sticky = false)
{
    p = point{nth, 0, result, err, sticky};
}

inline void disarm(point &p)
{
    p = point{};
}

// True when this call is to fail.
inline bool hit(point &p)
{
    if (p.nth == 0)
        return false;
    ++p.calls;
    return p.calls == p.nth || (p.sticky && p.calls > p.nth);
}

} // namespace fault

#endif
