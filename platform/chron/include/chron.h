/* chron: history rings, a flight recorder per service id and process.
 *
 * What a replacement must provide: the three recording calls below. Ours keeps one
 * fixed-size ring per service id and process in a memory-mapped file under the runtime
 * directory, so the records survive a crash of the process and can be read by another
 * one. Recording allocates nothing, never blocks, and wraps around when the ring is full.
 *
 * Runtime directory: chron_dir_set, else the environment variable CHRON_DIR, else
 * $XDG_RUNTIME_DIR/chron, else /tmp/chron-<uid>.
 */
#ifndef CHRON_H
#define CHRON_H

#include <stdint.h>

#include <tarn.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event type of chron_hist_tarn_event for a sent message. */
#define CHRON_TARN_SENT 4u

/* Opens (creating it if need be) the ring of service id uuid for this process, size
 * bytes long. 0 when the ring is open; nonzero otherwise. Opening an open ring again
 * returns 0. */
int chron_hist_init_for_uuid(uint32_t uuid, uint32_t size);

/* Records a text event: event code, instance and flags as given, and the text up to its
 * NUL or len bytes, whichever comes first. 0, or nonzero when the ring is not open. */
int chron_his_log_event_for_uuid_inst(uint32_t uuid, uint32_t event, uint32_t inst,
                                      uint32_t flags, uint32_t len, const char *text);

/* Records a transport event (type, the message's opcode, ids and addresses, and the
 * caller's status) in the ring that this process opened first. 0, or nonzero when no
 * ring is open. */
int chron_hist_tarn_event(uint32_t type, const tarn_msg *msg, uint32_t status,
                          uint32_t flags);

/* Sets the runtime directory for rings opened afterwards. 0 or -1. */
int chron_dir_set(const char *dir);
/* The runtime directory in force (never null). */
const char *chron_dir_get(void);

#ifdef __cplusplus
}
#endif

#endif
