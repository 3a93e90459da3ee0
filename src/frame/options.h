// Options consulted inside the library.
#ifndef PLAIT_OPTIONS_H
#define PLAIT_OPTIONS_H

#include "plait_api.h"

// True when the sender is to record a transport event for each fragment of opc: the
// opcode's own entry decides when it has one, else the global word.
bool plait_opc_hist_enabled(int32_t opc) noexcept;

#endif
