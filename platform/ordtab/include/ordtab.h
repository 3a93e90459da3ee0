/* ordtab: an ordered table of objects under caller-defined keys.
 *
 * What a replacement must provide: the calls below. The table stores object pointers
 * only; it never copies or frees an object. The comparator is always called as
 * compare(stored object, key) and returns -1 when the key sorts before the object, +1
 * when after, 0 when they match. Find is O(log n); positional access is O(log n) or
 * better; removing the object at position p leaves the objects at positions below p
 * where they were. Calls on one table are made by one thread at a time.
 */
#ifndef ORDTAB_H
#define ORDTAB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of a successful ordtab_create and ordtab_add. */
#define ORDTAB_SUCCESS 2
#define ORDTAB_ERR_INVAL (-1)  /* bad argument */
#define ORDTAB_ERR_NOMEM (-2)  /* out of memory */
#define ORDTAB_ERR_EXISTS (-3) /* an object with an equal key is already present */

/* Handle storage, provided by the caller and initialised by ordtab_create. */
typedef union ordtab {
    unsigned char opaque[24];
    void *align_;
} ordtab;

typedef int (*ordtab_compare_fn)(const void *stored, const void *key);

/* Creates an empty table in t. capacity: objects to make room for up front (0: none);
 * growth: room added each time the table runs out of it (0: double). unique must be 1:
 * keys are unique and an insertion under a present key is refused. Returns
 * ORDTAB_SUCCESS. */
int ordtab_create(ordtab *t, int capacity, int growth, ordtab_compare_fn compare, int unique);
/* Releases the table's own memory (never the objects) and leaves t empty but unusable
 * until created again. */
void ordtab_destroy(ordtab *t);

/* Inserts obj under key. ORDTAB_SUCCESS, ORDTAB_ERR_EXISTS (nothing changed) or
 * ORDTAB_ERR_NOMEM (nothing changed). */
int ordtab_add(ordtab *t, const void *key, void *obj);
/* The stored object that compares 0 with key, or null. flags must be 0 (exact match). */
void *ordtab_find(ordtab *t, const void *key, int flags);
/* Removes and returns the object that compares 0 with key, or null. */
void *ordtab_remove(ordtab *t, const void *key);
uint32_t ordtab_size(ordtab *t);
/* The object at position n, counting from 1 to ordtab_size in key order; null outside. */
void *ordtab_find_nth_obj(ordtab *t, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
