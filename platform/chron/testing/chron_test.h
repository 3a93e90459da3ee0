/* chron test control: fault points and a reset, for tests of failure paths. Not for
 * production use; nothing here is thread-safe against concurrent record calls. */
#ifndef CHRON_TEST_H
#define CHRON_TEST_H

#include <stdint.h>

#include <chron.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The operations that can be made to fail. */
typedef enum chron_fault_op {
    chron_fault_init = 0,      /* chron_hist_init_for_uuid */
    chron_fault_log_event = 1, /* chron_his_log_event_for_uuid_inst */
    chron_fault_tarn_event = 2 /* chron_hist_tarn_event */
} chron_fault_op;

/* Makes the nth call of op from now (1 = the next one) fail: it does nothing and returns
 * result (with errno set to -result when result is negative). nth 0 disarms. 0, or -1
 * for an unknown op. */
int chron_fault_set(chron_fault_op op, uint32_t nth, int result) CHRON_NOEXCEPT;
/* Like chron_fault_set, but every call from the nth on fails. */
int chron_fault_set_sticky(chron_fault_op op, uint32_t nth, int result) CHRON_NOEXCEPT;
/* Disarms every fault point. */
void chron_fault_clear_all(void) CHRON_NOEXCEPT;
/* Calls of op made in this process so far, failed ones included; 0 for an unknown op. */
uint32_t chron_test_calls(chron_fault_op op) CHRON_NOEXCEPT;

/* Closes every ring of this process (the files stay) and forgets the directory set with
 * chron_dir_set, as if the process had just started. */
void chron_test_reset(void) CHRON_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
