// tarn fault points: one per operation, armed through the test-control header.
#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include "internal.h"

namespace tarn {

// Keeps one fault point per operation in a table that the extern "C" functions arm, disarm and
// read, and that the transport reaches through fault_of, which indexes it unchecked.
fault::point fault_points[TARN_FAULT_OP_COUNT];

namespace {

bool op_valid(tarn_fault_op op)
{
    // TARN_FAULT_OP_COUNT itself is refused, being one past the last index.
    return op >= 0 && op < TARN_FAULT_OP_COUNT;
}

} // namespace
} // namespace tarn

using namespace tarn;

extern "C" int tarn_fault_arm(tarn_fault_op op, uint32_t nth, int result, int err) noexcept
{
    // Refused before the point is touched, so an earlier arming stays in force after a -1.
    if (!op_valid(op) || nth == 0)
        return -1;
    fault::arm(fault_points[op], nth, result, err);
    return 0;
}

extern "C" int tarn_fault_arm_sticky(tarn_fault_op op, uint32_t nth, int result, int err) noexcept
{
    if (!op_valid(op) || nth == 0)
        return -1;
    fault::arm(fault_points[op], nth, result, err, true);
    return 0;
}

extern "C" int tarn_fault_disarm(tarn_fault_op op) noexcept
{
    if (!op_valid(op))
        return -1;
    fault::disarm(fault_points[op]);
    return 0;
}

extern "C" void tarn_fault_clear_all(void) noexcept
{
    for (fault::point &p : fault_points)
        fault::disarm(p);
}

extern "C" uint32_t tarn_fault_calls(tarn_fault_op op) noexcept
{
    // An op out of range also gives 0, so the result alone does not tell it from a point whose
    // count is 0.
    return op_valid(op) ? fault_points[op].calls : 0;
}
