// The stale index: two treaps of the incomplete buckets, each ordered by the words of a
// bucket's gathering key, the set's own words first.
#include "reasm/stale_index.h"

#include <algorithm>

#include "reasm/treap.h"

namespace plait {

namespace {

using position = stale_cursor::position;

// The queue's order as a word: plait_table orders queue handles as signed numbers.
uint32_t q_word(tarn_q q) noexcept
{
    return static_cast<uint32_t>(q) ^ 0x80000000u;
}

// Within one SAP and ZEL number, plait_table orders by relate id, sync event, node, queue.
position group_position(const bucket_rec *r) noexcept
{
    const plait_bucket &b = r->pub;
    return {b.src_sap, b.zel, b.relate_id, b.sync_event, b.src_node, q_word(b.tarn_q)};
}

// Within one sender as well, only the relate id is left to order by.
position sender_position(const bucket_rec *r) noexcept
{
    const plait_bucket &b = r->pub;
    return {b.src_sap, b.zel, b.src_node, q_word(b.tarn_q), b.sync_event, b.relate_id};
}

constexpr uint32_t group_words = 2;
constexpr uint32_t sender_words = 5;

bucket_treap<&bucket_rec::stale_group> group_tree;
bucket_treap<&bucket_rec::stale_sender> sender_tree;

template <typename Tree>
void tree_add(Tree &tree, bucket_rec *r, position (*pos_of)(const bucket_rec *))
{
    const position p = pos_of(r);
    tree.insert(r, [&p, pos_of](const bucket_rec *t) { return p < pos_of(t); });
}

template <typename Tree>
void tree_remove(Tree &tree, bucket_rec *r, position (*pos_of)(const bucket_rec *))
{
    const position p = pos_of(r);
    tree.remove(r, [&p, pos_of](const bucket_rec *t) { return p < pos_of(t); });
}

// The last bucket of the set named by bound's first `fixed` words that lies below bound,
// or, before the first call (`from_top`), anywhere in the set.
template <typename Tree>
bucket_rec *last_below(const Tree &tree, position (*pos_of)(const bucket_rec *),
                       const position &bound, uint32_t fixed, bool from_top) noexcept
{
    const auto set_end = bound.begin() + fixed;
    bucket_rec *r = tree.last_where([&](const bucket_rec *t) {
        const position p = pos_of(t);
        if (from_top)
            return !std::lexicographical_compare(bound.begin(), set_end, p.begin(),
                                                 p.begin() + fixed);
        return p < bound;
    });
    if (r == nullptr)
        return nullptr;
    const position p = pos_of(r);
    return std::equal(bound.begin(), set_end, p.begin()) ? r : nullptr;
}

} // namespace

void stale_index_add(bucket_rec *r) noexcept
{
    tree_add(group_tree, r, group_position);
    tree_add(sender_tree, r, sender_position);
}

void stale_index_remove(bucket_rec *r) noexcept
{
    tree_remove(group_tree, r, group_position);
    tree_remove(sender_tree, r, sender_position);
}

stale_cursor stale_cursor::of_group(uint32_t sap, uint32_t zel) noexcept
{
    return stale_cursor(false, {sap, zel, 0, 0, 0, 0}, group_words);
}

stale_cursor stale_cursor::of_sender(uint32_t sap, uint32_t zel, uint32_t node, tarn_q q,
                                     uint32_t sync) noexcept
{
    return stale_cursor(true, {sap, zel, node, q_word(q), sync, 0}, sender_words);
}

bucket_rec *stale_cursor::next() noexcept
{
    auto *pos_of = by_sender_ ? sender_position : group_position;
    bucket_rec *r = by_sender_ ? last_below(sender_tree, pos_of, bound_, fixed_, !started_)
                               : last_below(group_tree, pos_of, bound_, fixed_, !started_);
    if (r != nullptr) {
        bound_ = pos_of(r);
        started_ = true;
    }
    return r;
}

} // namespace plait
