// Static probes (USDT) at the points an operator attaches to a running process: a
// fragment absorbed, a message completed or lost, a purge, a send begun and ended. Each
// is a no-op instruction until a tracer attaches; without <sys/sdt.h> they compile away.
// The README shows how to attach to them.
#ifndef PLAIT_PROBES_H
#define PLAIT_PROBES_H

#if __has_include(<sys/sdt.h>)
#include <sys/sdt.h>
#define PLAIT_PROBE2(name, a, b) DTRACE_PROBE2(plait, name, a, b)
#define PLAIT_PROBE4(name, a, b, c, d) DTRACE_PROBE4(plait, name, a, b, c, d)
#define PLAIT_PROBE5(name, a, b, c, d, e) DTRACE_PROBE5(plait, name, a, b, c, d, e)
#define PLAIT_PROBE6(name, a, b, c, d, e, f) DTRACE_PROBE6(plait, name, a, b, c, d, e, f)
#else
#define PLAIT_PROBE2(name, a, b) ((void)0)
#define PLAIT_PROBE4(name, a, b, c, d) ((void)0)
#define PLAIT_PROBE5(name, a, b, c, d, e) ((void)0)
#define PLAIT_PROBE6(name, a, b, c, d, e, f) ((void)0)
#endif

#endif
