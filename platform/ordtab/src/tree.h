// The ordered table's inside: an AVL tree whose nodes count their subtrees, so that
// search, insertion, removal and positional access are all O(log n). Nodes come from a
// pool that grows in chunks and keeps freed nodes on a free list. The tree remembers the
// root-to-node path of its last positional fetch, so that a walk by position (p, p+1 or
// p-1 after p) steps to the neighbour in O(1) amortised instead of descending again.
#ifndef ORDTAB_TREE_H
#define ORDTAB_TREE_H

#include <cstddef>
#include <cstdint>

namespace ordtab_internal {

using compare_fn = int (*)(const void *stored, const void *key);

// True when the next allocation of the table's own memory is to fail (a fault point).
bool alloc_refused() noexcept;

struct node {
    void *obj;
    node *left;
    node *right;
    uint32_t count; // objects in the subtree rooted here
    uint8_t height; // of the subtree rooted here; a leaf is 1
};

// Nodes for one tree, allocated in chunks that live until the pool is destroyed.
class node_pool {
  public:
    // growth: nodes added when the pool runs dry; 0 doubles the room.
    explicit node_pool(uint32_t growth) noexcept : growth_(growth) {}
    ~node_pool();
    node_pool(const node_pool &) = delete;
    node_pool &operator=(const node_pool &) = delete;

    // Adds room for n more nodes; false when the memory cannot be had.
    bool grow(uint32_t n) noexcept;
    // Makes sure take() has a node to give; false when the pool cannot grow.
    bool ensure_one() noexcept;
    // A free node; ensure_one() must have succeeded since the last take().
    node *take() noexcept;
    // Returns n to the free list.
    void give(node *n) noexcept;

  private:
    struct chunk {
        chunk *next;
    };
    chunk *chunks_ = nullptr;
    node *free_ = nullptr; // linked through node::left
    uint32_t room_ = 0;    // nodes in all chunks
    uint32_t growth_;
};

// Result of tree::add.
enum class add_result { added, exists, nomem };

class tree {
  public:
    tree(compare_fn compare, uint32_t growth) noexcept : compare_(compare), pool_(growth) {}

    // Makes room for capacity objects up front; false when it cannot be had.
    bool reserve(uint32_t capacity) noexcept { return capacity == 0 || pool_.grow(capacity); }
    // Inserts obj under key unless an equal key is present; nothing changes on failure.
    // Forgets the finger.
    add_result add(const void *key, void *obj) noexcept;
    // The object that compares equal with key, or null.
    void *find(const void *key) const noexcept;
    // Removes and returns the object that compares equal with key, or null. Forgets the
    // finger.
    void *remove(const void *key) noexcept;
    // Number of objects.
    uint32_t size() const noexcept { return root_ ? root_->count : 0; }
    // The object at position n (1 to size()) in key order, or null. Moves the finger to
    // n: the table is used by one thread at a time, so the cache needs no lock.
    void *nth(uint32_t n) const noexcept;
    // Height of the tree (0 when empty); for checks of the balance.
    unsigned height() const noexcept { return root_ ? root_->height : 0; }

  private:
    node *insert(node *h, const void *key, node *fresh, bool &exists) noexcept;
    node *erase(node *h, const void *key, void *&removed) noexcept;
    // Descends from the root to position n (1 to size()), recording the path.
    const node *descend(uint32_t n) const noexcept;
    // Moves the finger to its in-order successor or predecessor, which must exist.
    const node *step_next() const noexcept;
    const node *step_prev() const noexcept;

    // An AVL tree of height 64 holds more than 2^40 nodes, far past what a uint32_t
    // position can count, so every path fits.
    static constexpr unsigned max_path = 64;

    compare_fn compare_;
    node_pool pool_;
    node *root_ = nullptr;
    // The finger: path_[0] is the root and path_[depth_ - 1] the node at position pos_.
    // depth_ 0 means no finger; every change of the tree sets it so.
    mutable const node *path_[max_path];
    mutable unsigned depth_ = 0;
    mutable uint32_t pos_ = 0;
};

} // namespace ordtab_internal

#endif
