/* ordtab: an ordered table of objects under caller-defined keys.
 *
 * What a replacement must provide: the calls below. The table stores object pointers
 * only; it never copies or frees an object. The comparator is always called as
 * compare(stored object, key) and returns -1 when the key sorts before the object, +1
 * when after, 0 when they match (any negative or positive value is taken the same way).
 * Find is O(log n); positional access is O(log n) or better; removing the object at
 * position p leaves the objects at positions below p where they were. Calls on one table
 * are made by one thread at a time; different tables may be used from different threads.
 *
 * Handles: the table belongs to the storage it was created in. Storage that is all zero
 * bytes (a static handle, or one that ordtab_destroy has cleared) is "not created": every
 * call on it other than ordtab_create fails (ORDTAB_ERR_INVAL, null or 0) without
 * crashing. A handle is not to be copied: calls through a byte copy are refused while
 * the table lives, and must not be made once it is destroyed.
 */
#ifndef ORDTAB_H
#define ORDTAB_H

#include <stdint.h>

#ifdef __cplusplus
#define ORDTAB_NOEXCEPT noexcept /* no call throws */
extern "C" {
#else
#define ORDTAB_NOEXCEPT
#endif

/* Result of a successful ordtab_create and ordtab_add. */
#define ORDTAB_SUCCESS 2
#define ORDTAB_ERR_INVAL (-1)  /* bad argument, or a handle that holds no table */
#define ORDTAB_ERR_NOMEM (-2)  /* out of memory */
#define ORDTAB_ERR_EXISTS (-3) /* an object with an equal key is already present */

/* Handle storage, provided by the caller and initialised by ordtab_create. */
typedef union ordtab {
    unsigned char opaque[24];
    void *align_;
} ordtab;

typedef int (*ordtab_compare_fn)(const void *stored, const void *key);

/* Creates an empty table in t.
 *   capacity: objects to make room for up front (0: none; room is made on the first add).
 *   growth:   room added, in objects, each time the table runs out of it (0: double the
 *             room it has, at least 8). Room is kept until the table is destroyed.
 *   compare:  the comparator, not null.
 *   unique:   must be 1: keys are unique and an insertion under a present key is refused.
 *             Tables with equal keys are not provided; any other value is ORDTAB_ERR_INVAL.
 * Returns ORDTAB_SUCCESS; ORDTAB_ERR_INVAL for a null t or compare, a negative capacity
 * or growth, or unique other than 1; ORDTAB_ERR_NOMEM when the room for capacity objects
 * cannot be had. On failure t is left as it was.
 * Creating again in storage that holds a table starts a fresh, empty table there: the
 * old table's memory is released (its objects, as always, are not touched). */
int ordtab_create(ordtab *t, int capacity, int growth, ordtab_compare_fn compare,
                  int unique) ORDTAB_NOEXCEPT;
/* Releases the table's own memory (never the objects) and leaves t empty but unusable
 * until created again (all zero). A handle that holds no table is only cleared. */
void ordtab_destroy(ordtab *t) ORDTAB_NOEXCEPT;

/* Inserts obj (not null) under key. ORDTAB_SUCCESS, ORDTAB_ERR_EXISTS (nothing changed),
 * ORDTAB_ERR_NOMEM (nothing changed) or ORDTAB_ERR_INVAL (null obj, no table). */
int ordtab_add(ordtab *t, const void *key, void *obj) ORDTAB_NOEXCEPT;
/* The stored object that compares 0 with key, or null. flags must be 0 (exact match);
 * any other value finds nothing. */
void *ordtab_find(ordtab *t, const void *key, int flags) ORDTAB_NOEXCEPT;
/* Removes and returns the object that compares 0 with key, or null. */
void *ordtab_remove(ordtab *t, const void *key) ORDTAB_NOEXCEPT;
/* Number of stored objects; 0 for a handle that holds no table. */
uint32_t ordtab_size(ordtab *t) ORDTAB_NOEXCEPT;
/* The object at position n, counting from 1 to ordtab_size in key order; null outside. */
void *ordtab_find_nth_obj(ordtab *t, uint32_t n) ORDTAB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
