// The index of completed buckets: an intrusive treap in plait_table's order.
#include "reasm/completed.h"

#include <cstdint>

#include "reasm/treap.h"

namespace plait {

namespace {

bucket_treap<&bucket_rec::done> tree;

// The placing predicate of key: true when key sorts before the stored bucket t.
auto before(const plait_bucket_key &key) noexcept
{
    return [&key](const bucket_rec *t) { return plait_compare(&t->pub, &key) < 0; };
}

// True when b lies under the gathering key of key: all fields but the local id agree.
bool same_gathering(const plait_bucket_key &key, const bucket_rec *b) noexcept
{
    plait_bucket_key k = key;
    k.local_id = b->pub.local_id;
    return plait_compare(&b->pub, &k) == 0;
}

// The first bucket at key or after it (strictly after when `after`), or null.
bucket_rec *first_from(const plait_bucket_key &key, bool after) noexcept
{
    return tree.first_not([&key, after](const bucket_rec *t) {
        const int c = plait_compare(&t->pub, &key);
        return after ? c >= 0 : c > 0;
    });
}

} // namespace

void completed_add(bucket_rec *r) noexcept
{
    const plait_bucket_key key = bucket_key_of(&r->pub);
    tree.insert(r, before(key));
}

void completed_remove(bucket_rec *r) noexcept
{
    if (!r->done.indexed)
        return;
    const plait_bucket_key key = bucket_key_of(&r->pub);
    tree.remove(r, before(key));
}

plait_bucket *completed_holding(const plait_bucket_key &key, const tarn_msg *msg,
                                int32_t *self) noexcept
{
    // The buckets of one gathering key follow each other by completing local id; they are
    // more than one only when a sender reused a relate id.
    plait_bucket_key k = key;
    k.local_id = 0;
    for (bucket_rec *r = first_from(k, false); r != nullptr && same_gathering(key, r);
         r = first_from(k, true)) {
        if (int32_t i = bucket_ref_find(&r->pub, msg); i >= 0) {
            *self = i;
            return &r->pub;
        }
        k.local_id = r->pub.local_id;
    }
    return nullptr;
}

namespace testing {

const bucket_rec *completed_root() noexcept
{
    return tree.root;
}

} // namespace testing

} // namespace plait
