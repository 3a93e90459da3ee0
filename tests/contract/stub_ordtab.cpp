// The ordered table's contract calls.
#include <ordtab.h>

#include "stub_real.h"

// Table pointers, keys and results pass through unchanged, so the forwarders hold no table state
// of their own. Each parameter list must match the header's, since the definition takes the
// declared C name.
STUB_FORWARD(int, ordtab_create,
             (ordtab * t, int capacity, int growth, ordtab_compare_fn compare, int flags),
             (t, capacity, growth, compare, flags))
STUB_FORWARD(int, ordtab_add, (ordtab * t, const void *key, void *obj), (t, key, obj))
STUB_FORWARD(void *, ordtab_find, (ordtab * t, const void *key, int flags), (t, key, flags))
STUB_FORWARD(void *, ordtab_remove, (ordtab * t, const void *key), (t, key))
STUB_FORWARD(uint32_t, ordtab_size, (ordtab * t), (t))
STUB_FORWARD(void *, ordtab_find_nth_obj, (ordtab * t, uint32_t n), (t, n))
