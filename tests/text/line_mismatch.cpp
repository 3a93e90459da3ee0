// Trace lines whose arguments do not fit their text, and a descriptor line whose text does
// not end in the descriptor body: each case must fail to compile, as the C library's
// format check would refuse it; case 0 fits and must compile.
#include "frame/trace.h"

void line_case(const tarn_msg *msg)
{
#if LINE_CASE == 0
    plait::trace(2, plait::form::trace_only, "%llu %s %x %d\n", 5ull, "x", 3u, -1);
    plait::trace_msg_desc(msg, 0, 2, plait::form::trace_only, "desc:" PLAIT_DESC_BODY);
#elif LINE_CASE == 1
    plait::trace(2, plait::form::trace_only, "%d\n", 1ull); // too wide for %d
#elif LINE_CASE == 2
    plait::trace(2, plait::form::trace_only, "%d %d\n", 1); // one argument short
#elif LINE_CASE == 3
    plait::trace(2, plait::form::trace_only, "%d\n", 1, 2); // one argument over
#elif LINE_CASE == 4
    plait::trace(2, plait::form::trace_only, "%s\n", 5); // a number for a text
#elif LINE_CASE == 5
    plait::trace(2, plait::form::trace_only, "%llu\n", 5u); // too narrow for %llu
#elif LINE_CASE == 6
    plait::trace_msg_desc(msg, 0, 2, plait::form::trace_only, "no body %d\n"); // not a descriptor
#endif
}
