// The platform calls that the library makes beyond the contracts, each reached through a
// weak reference so that the library runs unchanged on a deployment's own services, and
// each with its fallback here. Only the payload length stays required: the bounds checks
// of every received fragment rest on it.
#ifndef PLAIT_OPTIONAL_CALLS_H
#define PLAIT_OPTIONAL_CALLS_H

#include <cstdint>

#include <chron.h>
#include <tlv.h>

#include "plait_api.h"

// Absent from services that provide only the contracts' calls: then null. Every source
// that names one of them includes this header, so that no reference to one is strong.
#pragma weak tarn_msg_footprint_get
#pragma weak tlv_aligned_array_size_get_bounded
#pragma weak tlv_aligned_array_get_num_tlvs_bounded
#pragma weak chron_dir_get
#pragma weak chron_dir_open
#pragma weak chron_guard_add
#pragma weak chron_guard_remove
#pragma weak chron_proc_start
#pragma weak chron_status_text
#pragma weak ordtab_destroy

namespace plait {

// What the transport holds for msg while it is kept (tarn_msg_footprint_get); without
// that call, its payload length.
uint32_t msg_footprint(const tarn_msg *msg) noexcept;

// The size of the TLV array at array, which has avail bytes after it: 0 with *out, or -1
// when it does not fit or is malformed. Without the bounded helper: the library's own
// checks around the contract's reader (the array's 4-byte header is there, and the size it
// reports lies between 4 and avail).
int tlv_size_bounded(const void *array, uint32_t avail, uint32_t *out) noexcept;
// The number of entries of a TLV array of avail bytes, bounded the same way.
int tlv_count_bounded(const void *array, uint32_t avail, uint32_t *out) noexcept;

// True when the history service has every call the counters file needs (its directory,
// the process's start time, the guard of a mapping); without them the counts stay in the
// library's own memory and no file is made.
bool counters_file_possible() noexcept;

// Why the history cannot be kept (chron_status_text), or null: also when the history
// service cannot say.
const char *hist_status_text() noexcept;

// Releases the table t made by ordtab_create (ordtab_destroy); without that call the
// table's own memory stays, as only a failed start-up lets go of a table.
void table_destroy(ordtab *t) noexcept;

} // namespace plait

#endif
