// ordtab: the C entry points, the handle kept in the caller's storage, and the fault
// points.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "fault_point.h"
#include "tree.h"

#pragma GCC visibility push(default)
#include "ordtab.h"
#include "ordtab_test.h"
#pragma GCC visibility pop

namespace ordtab_internal {

namespace {

// A created table. Every live table is on one list so that ordtab_create and
// ordtab_destroy can tell a table of ours from stale or foreign bytes in a handle
// without following the pointer found there.
struct table {
    table(compare_fn compare, uint32_t growth) noexcept : objects(compare, growth) {}
    table *prev = nullptr;
    table *next = nullptr;
    const ordtab *owner = nullptr; // the storage the table was created in
    tree objects;
};

// What a created handle holds in the caller's 24 bytes.
struct handle_words {
    uint32_t magic;
    uint32_t check; // the pointer mixed with a constant: stray bytes rarely pass both
    table *impl;
};
static_assert(sizeof(handle_words) <= sizeof(ordtab), "handle does not fit its storage");
static_assert(alignof(handle_words) <= alignof(ordtab), "handle storage is under-aligned");

constexpr uint32_t handle_magic = 0x6f726474; // "ordt"
constexpr uint32_t check_salt = 0x5a3c96e1;

uint32_t check_of(const table *impl)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(impl)) ^ check_salt;
}

// The table pointer a handle claims to hold, or null when its words are not ours.
table *claimed(const ordtab *t)
{
    handle_words w;
    std::memcpy(&w, t->opaque, sizeof w);
    if (w.magic != handle_magic || !w.impl || w.check != check_of(w.impl))
        return nullptr;
    return w.impl;
}

// The live table of handle t, or null. Follows the handle's pointer, so a handle must
// hold a table of ours or be all zero; the owner test refuses a byte copy of a handle.
table *table_of(ordtab *t)
{
    if (!t)
        return nullptr;
    table *impl = claimed(t);
    if (!impl || impl->owner != t)
        return nullptr;
    return impl;
}

std::mutex live_lock;
table *live_head = nullptr;

// True when impl is a live table; live_lock held.
bool is_live(const table *impl)
{
    for (const table *p = live_head; p; p = p->next)
        if (p == impl)
            return true;
    return false;
}

void live_link(table *impl)
{
    impl->prev = nullptr;
    impl->next = live_head;
    if (live_head)
        live_head->prev = impl;
    live_head = impl;
}

void live_unlink(table *impl)
{
    if (impl->prev)
        impl->prev->next = impl->next;
    else
        live_head = impl->next;
    if (impl->next)
        impl->next->prev = impl->prev;
    impl->prev = impl->next = nullptr;
}

// Unlinks and returns the live table held in t, if any; live_lock held.
table *take_live(const ordtab *t)
{
    table *impl = claimed(t);
    if (!impl || !is_live(impl) || impl->owner != t)
        return nullptr;
    live_unlink(impl);
    return impl;
}

fault::point points[ORDTAB_FAULT_OP_COUNT];

bool op_valid(ordtab_fault_op op)
{
    return op >= 0 && op < ORDTAB_FAULT_OP_COUNT;
}

fault::point &point_of(ordtab_fault_op op)
{
    return points[op];
}

} // namespace

bool alloc_refused() noexcept
{
    return fault::hit(point_of(ORDTAB_FAULT_ALLOC));
}

} // namespace ordtab_internal

using namespace ordtab_internal;

extern "C" {

int ordtab_create(ordtab *t, int capacity, int growth, ordtab_compare_fn compare,
                  int unique) noexcept
{
    fault::point &fp = point_of(ORDTAB_FAULT_CREATE);
    if (fault::hit(fp))
        return fp.result;
    if (!t || !compare || capacity < 0 || growth < 0 || unique != 1)
        return ORDTAB_ERR_INVAL;
    if (alloc_refused())
        return ORDTAB_ERR_NOMEM;
    std::unique_ptr<table> fresh(new (std::nothrow) table(compare, static_cast<uint32_t>(growth)));
    if (!fresh || !fresh->objects.reserve(static_cast<uint32_t>(capacity)))
        return ORDTAB_ERR_NOMEM;
    fresh->owner = t;

    std::unique_ptr<table> old;
    {
        std::lock_guard<std::mutex> guard(live_lock);
        old.reset(take_live(t));
        live_link(fresh.get());
    }
    handle_words w{handle_magic, check_of(fresh.get()), fresh.get()};
    std::memset(t->opaque, 0, sizeof t->opaque);
    std::memcpy(t->opaque, &w, sizeof w);
    fresh.release(); // now owned through the handle and the live list
    return ORDTAB_SUCCESS;
}

void ordtab_destroy(ordtab *t) noexcept
{
    if (!t)
        return;
    std::unique_ptr<table> old;
    {
        std::lock_guard<std::mutex> guard(live_lock);
        old.reset(take_live(t));
    }
    std::memset(t->opaque, 0, sizeof t->opaque);
}

int ordtab_add(ordtab *t, const void *key, void *obj) noexcept
{
    fault::point &fp = point_of(ORDTAB_FAULT_ADD);
    if (fault::hit(fp))
        return fp.result;
    table *impl = table_of(t);
    // A null object could not be told from "not found" by find and remove.
    if (!impl || !obj)
        return ORDTAB_ERR_INVAL;
    switch (impl->objects.add(key, obj)) {
    case add_result::added:
        return ORDTAB_SUCCESS;
    case add_result::exists:
        return ORDTAB_ERR_EXISTS;
    case add_result::nomem:
        break;
    }
    return ORDTAB_ERR_NOMEM;
}

void *ordtab_find(ordtab *t, const void *key, int flags) noexcept
{
    if (fault::hit(point_of(ORDTAB_FAULT_FIND)))
        return nullptr;
    table *impl = table_of(t);
    if (!impl || flags != 0)
        return nullptr;
    return impl->objects.find(key);
}

void *ordtab_remove(ordtab *t, const void *key) noexcept
{
    if (fault::hit(point_of(ORDTAB_FAULT_REMOVE)))
        return nullptr;
    table *impl = table_of(t);
    return impl ? impl->objects.remove(key) : nullptr;
}

uint32_t ordtab_size(ordtab *t) noexcept
{
    fault::point &fp = point_of(ORDTAB_FAULT_SIZE);
    if (fault::hit(fp))
        return static_cast<uint32_t>(fp.result);
    table *impl = table_of(t);
    return impl ? impl->objects.size() : 0;
}

void *ordtab_find_nth_obj(ordtab *t, uint32_t n) noexcept
{
    if (fault::hit(point_of(ORDTAB_FAULT_FIND_NTH)))
        return nullptr;
    table *impl = table_of(t);
    return impl ? impl->objects.nth(n) : nullptr;
}

void ordtab_fault_set(ordtab_fault_op op, uint32_t nth, int result) noexcept
{
    if (op_valid(op))
        fault::arm(point_of(op), nth, result, 0, false);
}

void ordtab_fault_set_sticky(ordtab_fault_op op, uint32_t nth, int result) noexcept
{
    if (op_valid(op))
        fault::arm(point_of(op), nth, result, 0, true);
}

void ordtab_fault_clear(ordtab_fault_op op) noexcept
{
    if (op_valid(op))
        fault::disarm(point_of(op));
}

void ordtab_fault_clear_all(void) noexcept
{
    for (fault::point &p : points)
        fault::disarm(p);
}

} // extern "C"
