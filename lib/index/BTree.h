// The ordered store behind the ordered indexes: a balanced B-tree of
// untyped element pointers, kept in the order of a three-way comparator.
//
// The comparator is called as cmp(element, key) with a stored element first
// and a search key second; it answers a negative number when the element
// comes before the key, 0 when they match and a positive number when it
// comes after.  The key need not be of the element's type (an identifier
// or a name the comparator reads off the element).
//
// Searching and editing go through a cursor, BT_Path, and a path buffer
// (SimpleVector<BT_Path::PList>) that holds one entry per tree level from
// the root down: the state of one search or walk.  Several path buffers
// may walk one tree at once as long as nobody edits it; any edit makes
// every other path buffer stale, and a stale path buffer is refused by
// insert_element and delete_element and ends a walk, so it can never reach
// freed nodes.
//
// The tree stores pointers it does not own: destroying it frees its nodes,
// never the elements.  It takes no lock of its own.
#pragma once

#include <cstdint>

#include "util/SimpleVector.h"

class Semaphore;
struct BTreeNode;

class BTree {
public:
    using compare_fn = int (*)(void*, void*);

    // node_capacity is the largest number of elements a node holds (at
    // least 2); every node but the root holds at least half of that.
    explicit BTree(compare_fn cmp, int32_t node_capacity = 32);
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    int32_t size() const { return count; }
    // Levels below the root; -1 for an empty tree.
    int32_t height() const { return depth; }
    compare_fn comparator() const { return compare; }

    // Structural self-check: every node within its fill bounds, every leaf
    // at the same depth, the element and node counts right, and the elements
    // in strictly ascending order by `order` called as order(a, b) on
    // neighbours (the tree's comparator when null, which suits trees whose
    // keys are elements).  1 when sound, else 0.
    int verify(compare_fn order = nullptr) const;

private:
    friend class BT_Path;

    int32_t depth;  // levels below the root, -1 when empty
    int32_t count;  // elements stored
    BTreeNode* root;
    uint64_t stamp;    // changed by every edit; marks stale path buffers
    int32_t nodes;     // nodes allocated
    int32_t capacity;  // most elements per node
    int32_t min_fill;  // fewest elements per node but the root
    compare_fn compare;
};

class BT_Path {
public:
    // One level of a path: a node and a place in it.  On the last entry the
    // place is the element the path stands on (or, after a search that
    // found nothing, the slot where the key would go); on the entries above
    // it, the child the path went down through.
    struct PList {
        BTreeNode* node = nullptr;
        int32_t slot = 0;
        int32_t on_element = 0;  // last entry: 1 standing on an element, 0 in a gap
        uint64_t stamp = 0;      // last entry: the tree's stamp when the path was made
    };

    // lock is a heap lock the path keeps for its holder and deletes with
    // itself; it may be null.  The path never takes it.
    BT_Path(BTree* tree, Semaphore* lock = nullptr);
    ~BT_Path();
    BT_Path(const BT_Path&) = delete;
    BT_Path& operator=(const BT_Path&) = delete;

    // The stored element that cmp (the tree's comparator when null) finds
    // equal to key, or null.  Either way the path buffer is left at the
    // key's place in the order, ready for insert_element, delete_element or
    // locate_next (which then yields the first element after the key).
    void* locate_value(SimpleVector<PList>& path, void* key, BTree::compare_fn cmp);
    // Inserts element at the place the preceding locate_value on this path
    // buffer found for a key that was not there.  1 inserted; 0 when the
    // path buffer holds no such place (it found the key, or is stale).
    int insert_element(SimpleVector<PList>& path, void* element);
    // Removes the element the preceding locate_value on this path buffer
    // found.  1 removed; 0 when it found nothing or is stale.
    int delete_element(SimpleVector<PList>& path);
    // The first element in order (null when the tree is empty), leaving the
    // path buffer on it.
    void* locate_first(SimpleVector<PList>& path);
    // The element after the one the path buffer stands on, or null at the
    // end (and for an empty, consumed or stale path buffer).
    void* locate_next(SimpleVector<PList>& path);
    // The element before the one the path buffer stands on (before the gap
    // it was left in by a search that found nothing), leaving the path
    // buffer on it; null at the front (and for an empty or stale path
    // buffer).  locate_next from there walks forward again.
    void* locate_prev(SimpleVector<PList>& path);

    BTree* tree() const { return tree_; }
    Semaphore* lock() const { return lock_; }

    // A path buffer of the calling thread, for one search and the edit that
    // follows it.  Holders whose searches may run on several threads under
    // a shared lock use it in place of a buffer of their own; it is never
    // kept across a call that may search again.
    static SimpleVector<PList>& scratch();

private:
    bool current(SimpleVector<PList>& path) const;
    void descend_leftmost(SimpleVector<PList>& path, BTreeNode* node, int32_t level);
    void rebalance(SimpleVector<PList>& path, int32_t level);

    BTree* tree_;
    Semaphore* lock_;
};
