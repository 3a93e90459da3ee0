// The public interface, declared with default visibility: every library source includes
// it through this header so that exactly the public names are exported.
#ifndef PLAIT_API_H
#define PLAIT_API_H

#pragma GCC visibility push(default)
#include <plait.h>
#pragma GCC visibility pop

#endif
