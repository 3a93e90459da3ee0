/* ordtab test control: fault points that make a chosen call of an operation fail.
 *
 * Points are process-wide and counted over all tables. Arm and disarm them while no
 * other thread is calling into ordtab. A failing call changes nothing.
 */
#ifndef ORDTAB_TEST_H
#define ORDTAB_TEST_H

#include <stdint.h>

#include "ordtab.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ordtab_fault_op {
    ORDTAB_FAULT_CREATE = 0, /* ordtab_create returns the chosen result */
    ORDTAB_FAULT_ADD,        /* ordtab_add returns the chosen result */
    ORDTAB_FAULT_FIND,       /* ordtab_find returns null */
    ORDTAB_FAULT_REMOVE,     /* ordtab_remove returns null, the object stays */
    ORDTAB_FAULT_SIZE,       /* ordtab_size returns the chosen result, as uint32_t */
    ORDTAB_FAULT_FIND_NTH,   /* ordtab_find_nth_obj returns null */
    ORDTAB_FAULT_ALLOC,      /* the table's own allocation fails: create or add sees
                                ORDTAB_ERR_NOMEM through the real failure path */
    ORDTAB_FAULT_OP_COUNT
} ordtab_fault_op;

/* Makes the nth call (1 = the next one) of op fail with result; nth 0 disarms. */
void ordtab_fault_set(ordtab_fault_op op, uint32_t nth, int result) ORDTAB_NOEXCEPT;
/* As ordtab_fault_set, but every call from the nth on fails. */
void ordtab_fault_set_sticky(ordtab_fault_op op, uint32_t nth, int result) ORDTAB_NOEXCEPT;
/* Disarms op. */
void ordtab_fault_clear(ordtab_fault_op op) ORDTAB_NOEXCEPT;
/* Disarms every point. */
void ordtab_fault_clear_all(void) ORDTAB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
