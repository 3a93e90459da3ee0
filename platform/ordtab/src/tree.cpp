// Order-statistic AVL tree and its node pool.
#include "tree.h"

#include <cstdlib>

namespace ordtab_internal {

namespace {

// Chunk header, padded so that the nodes after it are aligned.
constexpr std::size_t chunk_header_len =
    (sizeof(void *) + alignof(node) - 1) / alignof(node) * alignof(node);

unsigned height_of(const node *n)
{
    return n ? n->height : 0;
}
uint32_t count_of(const node *n)
{
    return n ? n->count : 0;
}

// Recomputes height and count from the children alone, so both children must already be right.
// Callers therefore work bottom up.
void update(node *n)
{
    unsigned hl = height_of(n->left);
    unsigned hr = height_of(n->right);
    n->height = static_cast<uint8_t>(1 + (hl > hr ? hl : hr));
    n->count = 1 + count_of(n->left) + count_of(n->right);
}

// The in-order sequence stays the same: l's right subtree holds keys between l and h, so it
// becomes h's left. h is updated before l because h is now l's child. The caller must store the
// returned node in place of h.
node *rotate_right(node *h)
{
    node *l = h->left;
    h->left = l->right;
    l->right = h;
    update(h);
    update(l);
    return l;
}

node *rotate_left(node *h)
{
    node *r = h->right;
    h->right = r->left;
    r->left = h;
    update(h);
    update(r);
    return r;
}

// Restores the AVL condition at h, whose subtrees differ in height by at most 2.
node *rebalance(node *h)
{
    update(h);
    int diff = static_cast<int>(height_of(h->left)) - static_cast<int>(height_of(h->right));
    if (diff > 1) {
        // Only a strictly taller inner grandchild needs the double rotation. On a tie, which a
        // removal can cause, the single rotation is required: a double one could leave the old
        // left child out of balance by 2.
        if (height_of(h->left->left) < height_of(h->left->right))
            h->left = rotate_left(h->left);
        return rotate_right(h);
    }
    if (diff < -1) {
        if (height_of(h->right->right) < height_of(h->right->left))
            h->right = rotate_right(h->right);
        return rotate_left(h);
    }
    return h;
}

// Unlinks the leftmost node of the subtree h into min; returns the new subtree.
node *unlink_min(node *h, node *&min)
{
    if (!h->left) {
        min = h;
        return h->right;
    }
    h->left = unlink_min(h->left, min);
    return rebalance(h);
}

} // namespace

node_pool::~node_pool()
{
    while (chunks_) {
        chunk *next = chunks_->next;
        std::free(chunks_);
        chunks_ = next;
    }
}

bool node_pool::grow(uint32_t n) noexcept
{
    // Room is counted in uint32_t, as positions are.
    if (n > UINT32_MAX - room_)
        n = UINT32_MAX - room_;
    // n is 0 here when the caller asked for nothing or the clamp above found no room left. The
    // second test keeps the size computation below from wrapping.
    if (n == 0 || n > (SIZE_MAX - chunk_header_len) / sizeof(node))
        return false;
    if (alloc_refused())
        return false;
    void *mem = std::malloc(chunk_header_len + std::size_t{n} * sizeof(node));
    if (!mem)
        return false;
    auto *c = static_cast<chunk *>(mem);
    c->next = chunks_;
    chunks_ = c;
    auto *nodes = reinterpret_cast<node *>(static_cast<unsigned char *>(mem) + chunk_header_len);
    // Pushing from the last node to the first makes take() hand them out in ascending address
    // order: with n = 3 the pushes are 2, 1, 0 and the first node taken is 0.
    for (uint32_t i = n; i-- > 0;) {
        nodes[i].left = free_;
        free_ = &nodes[i];
    }
    room_ += n;
    return true;
}

bool node_pool::ensure_one() noexcept
{
    if (free_)
        return true;
    // With growth 0 an unreserved pool adds 8, then 8, then 16 nodes, giving room for 8, 16 and
    // 32.
    uint32_t n = growth_ ? growth_ : (room_ ? room_ : 8);
    return grow(n);
}

node *node_pool::take() noexcept
{
    node *n = free_;
    free_ = n->left;
    return n;
}

void node_pool::give(node *n) noexcept
{
    n->obj = nullptr;
    n->left = free_;
    free_ = n;
}

// Recurses to the empty place where key belongs, and each level stores the subtree root returned
// to it, since rebalancing may change it. On a duplicate the levels unwind without touching
// heights or counts.
node *tree::insert(node *h, const void *key, node *fresh, bool &exists) noexcept
{
    if (!h)
        return fresh;
    int c = compare_(h->obj, key);
    if (c == 0) {
        exists = true;
        return h;
    }
    if (c < 0)
        h->left = insert(h->left, key, fresh, exists);
    else
        h->right = insert(h->right, key, fresh, exists);
    return exists ? h : rebalance(h);
}

add_result tree::add(const void *key, void *obj) noexcept
{
    // The saved path is dropped even if the insertion then fails, because rotations would make its
    // parent and child links stale.
    depth_ = 0;
    // Take the node before descending so that running out of memory changes nothing.
    if (!pool_.ensure_one())
        return add_result::nomem;
    node *fresh = pool_.take();
    *fresh = node{obj, nullptr, nullptr, 1, 1};
    bool exists = false;
    root_ = insert(root_, key, fresh, exists);
    if (exists) {
        pool_.give(fresh);
        return add_result::exists;
    }
    return add_result::added;
}

void *tree::find(const void *key) const noexcept
{
    const node *h = root_;
    while (h) {
        int c = compare_(h->obj, key);
        if (c == 0)
            return h->obj;
        h = c < 0 ? h->left : h->right;
    }
    return nullptr;
}

// removed doubles as the "found" flag on the way back up, which works because ordtab_add refuses
// null objects.
node *tree::erase(node *h, const void *key, void *&removed) noexcept
{
    if (!h)
        return nullptr;
    int c = compare_(h->obj, key);
    if (c < 0) {
        h->left = erase(h->left, key, removed);
    } else if (c > 0) {
        h->right = erase(h->right, key, removed);
    } else {
        removed = h->obj;
        node *l = h->left;
        node *r = h->right;
        // give() overwrites obj and left, so the object and both children are read out first.
        pool_.give(h);
        if (!l || !r)
            return l ? l : r;
        // Two children: the successor node takes h's place.
        node *succ = nullptr;
        // The successor must leave the right subtree before it takes over l and r, otherwise it
        // would still be linked below itself.
        r = unlink_min(r, succ);
        succ->left = l;
        succ->right = r;
        return rebalance(succ);
    }
    return removed ? rebalance(h) : h;
}

void *tree::remove(const void *key) noexcept
{
    depth_ = 0;
    void *removed = nullptr;
    root_ = erase(root_, key, removed);
    return removed;
}

const node *tree::descend(uint32_t n) const noexcept
{
    const uint32_t target = n;
    unsigned depth = 0;
    const node *h = root_;
    while (h) {
        path_[depth++] = h;
        // Example: with 2 objects on the left, this node is position 3. A search for 4 goes right
        // with n = 4 - 3 = 1, the first object there.
        uint32_t left = count_of(h->left);
        if (n <= left) {
            h = h->left;
        } else if (n == left + 1) {
            depth_ = depth;
            pos_ = target;
            return h;
        } else {
            n -= left + 1;
            h = h->right;
        }
    }
    return nullptr; // unreachable while 1 <= n <= size()
}

const node *tree::step_next() const noexcept
{
    const node *h = path_[depth_ - 1];
    if (h->right) {
        // The leftmost node of the right subtree.
        for (h = h->right; h; h = h->left)
            path_[depth_++] = h;
    } else {
        // Up to the first ancestor reached from its left side.
        const node *child;
        // There is no check for running off the root: nth() steps only when the wanted position is
        // within size(), so such an ancestor exists.
        do {
            child = path_[--depth_];
        } while (path_[depth_ - 1]->left != child);
    }
    ++pos_;
    return path_[depth_ - 1];
}

const node *tree::step_prev() const noexcept
{
    const node *h = path_[depth_ - 1];
    if (h->left) {
        for (h = h->left; h; h = h->right)
            path_[depth_++] = h;
    } else {
        const node *child;
        do {
            child = path_[--depth_];
        } while (path_[depth_ - 1]->right != child);
    }
    --pos_;
    return path_[depth_ - 1];
}

void *tree::nth(uint32_t n) const noexcept
{
    if (n == 0 || n > size())
        return nullptr;
    if (depth_ != 0) {
        if (n == pos_)
            return path_[depth_ - 1]->obj;
        // A walk from 1 to size() descends once and then comes through here. An out-of-range n
        // returned earlier and left the finger where it was.
        if (n - 1 == pos_)
            return step_next()->obj;
        if (n + 1 == pos_)
            return step_prev()->obj;
    }
    const node *h = descend(n);
    return h ? h->obj : nullptr;
}

} // namespace ordtab_internal
