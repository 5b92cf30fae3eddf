#include "index/BTree.h"

#include <cstring>
#include <new>

#include "thread/Semaphore.h"

// A node and its arrays in one block: the header, then capacity + 1
// element slots (one spare, so a node can overflow by one before it is
// split), then, for an inner node, capacity + 2 child slots.
struct BTreeNode {
    int32_t count;  // elements in use
    int32_t leaf;   // 1 for a leaf, 0 for an inner node

    void** elems() { return reinterpret_cast<void**>(this + 1); }
    BTreeNode** kids(int32_t capacity) {
        return reinterpret_cast<BTreeNode**>(elems() + capacity + 1);
    }
};

namespace {

BTreeNode* new_node(int32_t capacity, bool leaf) {
    std::size_t bytes = sizeof(BTreeNode) + sizeof(void*) * std::size_t(capacity + 1);
    if (!leaf) bytes += sizeof(BTreeNode*) * std::size_t(capacity + 2);
    BTreeNode* n = new (::operator new(bytes)) BTreeNode;
    n->count = 0;
    n->leaf = leaf ? 1 : 0;
    return n;
}

void free_node(BTreeNode* n) { ::operator delete(n); }

void free_subtree(BTreeNode* n, int32_t capacity) {
    if (!n->leaf) {
        BTreeNode** k = n->kids(capacity);
        for (int32_t i = 0; i <= n->count; ++i) free_subtree(k[i], capacity);
    }
    free_node(n);
}

// Opens a gap at index `at` of an array holding `used` entries.
template <class P>
void open_gap(P* a, int32_t used, int32_t at) {
    std::memmove(a + at + 1, a + at, sizeof(P) * std::size_t(used - at));
}

// Closes the entry at index `at` of an array holding `used` entries.
template <class P>
void close_gap(P* a, int32_t used, int32_t at) {
    std::memmove(a + at, a + at + 1, sizeof(P) * std::size_t(used - at - 1));
}

// The node under child slot ci of parent holds one element too many: moves
// its first element to the end of its left sibling, or else its last to the
// front of its right sibling, through their separator in the parent (with
// the child beside it, for inner nodes).  False when neither sibling has
// room; nothing moves then.
bool shift_to_sibling(BTreeNode* parent, int32_t ci, int32_t cap) {
    BTreeNode** pk = parent->kids(cap);
    void** pe = parent->elems();
    BTreeNode* node = pk[ci];
    BTreeNode* left = ci > 0 ? pk[ci - 1] : nullptr;
    BTreeNode* right = ci < parent->count ? pk[ci + 1] : nullptr;
    if (left && left->count < cap) {
        left->elems()[left->count] = pe[ci - 1];
        if (!node->leaf) {
            left->kids(cap)[left->count + 1] = node->kids(cap)[0];
            close_gap(node->kids(cap), node->count + 1, 0);
        }
        pe[ci - 1] = node->elems()[0];
        close_gap(node->elems(), node->count, 0);
        ++left->count;
        --node->count;
        return true;
    }
    if (right && right->count < cap) {
        open_gap(right->elems(), right->count, 0);
        right->elems()[0] = pe[ci];
        if (!node->leaf) {
            open_gap(right->kids(cap), right->count + 1, 0);
            right->kids(cap)[0] = node->kids(cap)[node->count];
        }
        pe[ci] = node->elems()[node->count - 1];
        ++right->count;
        --node->count;
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- BTree

BTree::BTree(compare_fn cmp, int32_t node_capacity)
    : depth(-1),
      count(0),
      root(nullptr),
      stamp(0),
      nodes(0),
      capacity(node_capacity < 2 ? 2 : node_capacity),
      min_fill(capacity / 2),
      compare(cmp) {}

BTree::~BTree() {
    if (root) free_subtree(root, capacity);
}

namespace {

struct VerifyState {
    BTree::compare_fn order;
    int32_t capacity;
    int32_t min_fill;
    int32_t leaf_depth;
    int32_t elements;
    int32_t nodes;
    void* previous;
    bool have_previous;
};

bool verify_node(BTreeNode* n, int32_t level, bool is_root, VerifyState& st) {
    if (!n) return false;
    ++st.nodes;
    if (n->count > st.capacity || n->count < (is_root ? 1 : st.min_fill)) return false;
    void** e = n->elems();
    if (n->leaf) {
        if (st.leaf_depth < 0) st.leaf_depth = level;
        if (level != st.leaf_depth) return false;
    }
    for (int32_t i = 0; i <= n->count; ++i) {
        if (!n->leaf && !verify_node(n->kids(st.capacity)[i], level + 1, false, st)) return false;
        if (i == n->count) break;
        if (st.have_previous && st.order(st.previous, e[i]) >= 0) return false;
        st.previous = e[i];
        st.have_previous = true;
        ++st.elements;
    }
    return true;
}

}  // namespace

int BTree::verify(compare_fn order) const {
    if (!root) return (count == 0 && depth == -1 && nodes == 0) ? 1 : 0;
    VerifyState st{order ? order : compare, capacity, min_fill, -1, 0, 0, nullptr, false};
    if (!verify_node(root, 0, true, st)) return 0;
    return (st.elements == count && st.nodes == nodes && st.leaf_depth == depth) ? 1 : 0;
}

// ---------------------------------------------------------------- BT_Path

BT_Path::BT_Path(BTree* tree, Semaphore* lock) : tree_(tree), lock_(lock) {}

SimpleVector<BT_Path::PList>& BT_Path::scratch() {
    thread_local SimpleVector<PList> buffer(0, 5);
    return buffer;
}

BT_Path::~BT_Path() { delete lock_; }

bool BT_Path::current(SimpleVector<PList>& path) const {
    const int n = path.size();
    return n > 0 && path[n - 1].stamp == tree_->stamp;
}

void* BT_Path::locate_value(SimpleVector<PList>& path, void* key, BTree::compare_fn cmp) {
    if (!cmp) cmp = tree_->compare;
    path.resize(0);
    BTreeNode* node = tree_->root;
    for (int32_t level = 0; node; ++level) {
        void** e = node->elems();
        // First element not before the key.
        int32_t lo = 0, hi = node->count;
        bool found = false;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            const int c = cmp(e[mid], key);
            if (c < 0) {
                lo = mid + 1;
            } else {
                if (c == 0) found = true;
                hi = mid;
            }
        }
        PList& at = path[level];
        at.node = node;
        at.slot = lo;
        if (found || node->leaf) {
            at.on_element = found ? 1 : 0;
            at.stamp = tree_->stamp;
            return found ? e[lo] : nullptr;
        }
        node = node->kids(tree_->capacity)[lo];
    }
    return nullptr;
}

int BT_Path::insert_element(SimpleVector<PList>& path, void* element) {
    BTree& t = *tree_;
    const int32_t cap = t.capacity;

    if (path.size() == 0) {
        // Only an empty tree has a place without a path.
        if (t.root) return 0;
        BTreeNode* leaf = new_node(cap, true);
        leaf->elems()[0] = element;
        leaf->count = 1;
        t.root = leaf;
        t.depth = 0;
        t.count = 1;
        t.nodes = 1;
        ++t.stamp;
        return 1;
    }
    if (!current(path)) return 0;
    int32_t level = path.size() - 1;
    {
        const PList& at = path[level];
        if (at.on_element || !at.node->leaf) return 0;
        BTreeNode* leaf = at.node;
        open_gap(leaf->elems(), leaf->count, at.slot);
        leaf->elems()[at.slot] = element;
        ++leaf->count;
    }
    ++t.count;
    ++t.stamp;

    // An overflowing node first hands one element to a sibling with room,
    // through their separator in the parent: runs of keys entered in order
    // (each after the last, or each before it) then fill the nodes they
    // leave behind instead of leaving every node half full.  Only when
    // neither sibling has room is the node split, from the leaf up: the
    // middle element moves into the parent, the upper half into a new right
    // sibling.
    BTreeNode* node = path[level].node;
    while (node->count > cap) {
        if (level > 0 && shift_to_sibling(path[level - 1].node, path[level - 1].slot, cap)) break;
        const int32_t mid = (cap + 1) / 2;
        BTreeNode* right = new_node(cap, node->leaf != 0);
        ++t.nodes;
        right->count = node->count - mid - 1;
        std::memcpy(right->elems(), node->elems() + mid + 1,
                    sizeof(void*) * std::size_t(right->count));
        if (!node->leaf)
            std::memcpy(right->kids(cap), node->kids(cap) + mid + 1,
                        sizeof(BTreeNode*) * std::size_t(right->count + 1));
        void* up = node->elems()[mid];
        node->count = mid;

        if (level == 0) {
            BTreeNode* top = new_node(cap, false);
            ++t.nodes;
            top->count = 1;
            top->elems()[0] = up;
            top->kids(cap)[0] = node;
            top->kids(cap)[1] = right;
            t.root = top;
            ++t.depth;
            break;
        }
        --level;
        BTreeNode* parent = path[level].node;
        const int32_t ci = path[level].slot;
        open_gap(parent->elems(), parent->count, ci);
        parent->elems()[ci] = up;
        open_gap(parent->kids(cap), parent->count + 1, ci + 1);
        parent->kids(cap)[ci + 1] = right;
        ++parent->count;
        node = parent;
    }
    path.resize(0);
    return 1;
}

int BT_Path::delete_element(SimpleVector<PList>& path) {
    if (!current(path)) return 0;
    BTree& t = *tree_;
    const int32_t cap = t.capacity;
    int32_t level = path.size() - 1;
    if (!path[level].on_element) return 0;

    BTreeNode* node = path[level].node;
    const int32_t i = path[level].slot;
    if (!node->leaf) {
        // Put the in-order predecessor (the last element of the left
        // subtree) in place of the element and remove it from its leaf.
        BTreeNode* n = node->kids(cap)[i];
        while (!n->leaf) {
            ++level;
            path[level].node = n;
            path[level].slot = n->count;
            n = n->kids(cap)[n->count];
        }
        ++level;
        path[level].node = n;
        path[level].slot = n->count - 1;
        node->elems()[i] = n->elems()[n->count - 1];
        --n->count;
    } else {
        close_gap(node->elems(), node->count, i);
        --node->count;
    }
    --t.count;
    ++t.stamp;
    rebalance(path, level);
    path.resize(0);
    return 1;
}

// Restores the fill bounds after a removal from the node at path[level],
// moving up while merges leave parents short.
void BT_Path::rebalance(SimpleVector<PList>& path, int32_t level) {
    BTree& t = *tree_;
    const int32_t cap = t.capacity;
    for (;;) {
        BTreeNode* node = path[level].node;
        if (level == 0) {
            if (node->count > 0) return;
            if (node->leaf) {
                t.root = nullptr;
                t.depth = -1;
            } else {
                t.root = node->kids(cap)[0];
                --t.depth;
            }
            free_node(node);
            --t.nodes;
            return;
        }
        if (node->count >= t.min_fill) return;

        BTreeNode* parent = path[level - 1].node;
        const int32_t ci = path[level - 1].slot;
        BTreeNode** pk = parent->kids(cap);
        void** pe = parent->elems();
        BTreeNode* left = ci > 0 ? pk[ci - 1] : nullptr;
        BTreeNode* right = ci < parent->count ? pk[ci + 1] : nullptr;

        if (left && left->count > t.min_fill) {
            // Borrow the left sibling's last element through the parent.
            open_gap(node->elems(), node->count, 0);
            node->elems()[0] = pe[ci - 1];
            if (!node->leaf) {
                open_gap(node->kids(cap), node->count + 1, 0);
                node->kids(cap)[0] = left->kids(cap)[left->count];
            }
            pe[ci - 1] = left->elems()[left->count - 1];
            --left->count;
            ++node->count;
            return;
        }
        if (right && right->count > t.min_fill) {
            // Borrow the right sibling's first element through the parent.
            node->elems()[node->count] = pe[ci];
            if (!node->leaf) {
                node->kids(cap)[node->count + 1] = right->kids(cap)[0];
                close_gap(right->kids(cap), right->count + 1, 0);
            }
            pe[ci] = right->elems()[0];
            close_gap(right->elems(), right->count, 0);
            --right->count;
            ++node->count;
            return;
        }

        // Merge with a sibling around their separator, which leaves the
        // parent.
        int32_t sep = ci - 1;
        BTreeNode* a = left;
        BTreeNode* b = node;
        if (!left) {
            sep = ci;
            a = node;
            b = right;
        }
        a->elems()[a->count] = pe[sep];
        std::memcpy(a->elems() + a->count + 1, b->elems(), sizeof(void*) * std::size_t(b->count));
        if (!a->leaf)
            std::memcpy(a->kids(cap) + a->count + 1, b->kids(cap),
                        sizeof(BTreeNode*) * std::size_t(b->count + 1));
        a->count += 1 + b->count;
        free_node(b);
        --t.nodes;
        close_gap(pe, parent->count, sep);
        close_gap(pk, parent->count + 1, sep + 1);
        --parent->count;
        --level;
    }
}

void BT_Path::descend_leftmost(SimpleVector<PList>& path, BTreeNode* node, int32_t level) {
    for (;; ++level) {
        PList& at = path[level];
        at.node = node;
        at.slot = 0;
        if (node->leaf) {
            at.on_element = 1;
            at.stamp = tree_->stamp;
            return;
        }
        node = node->kids(tree_->capacity)[0];
    }
}

void* BT_Path::locate_first(SimpleVector<PList>& path) {
    path.resize(0);
    if (!tree_->root) return nullptr;
    descend_leftmost(path, tree_->root, 0);
    const PList& at = path[path.size() - 1];
    return at.node->elems()[0];
}

void* BT_Path::locate_next(SimpleVector<PList>& path) {
    if (!current(path)) {
        path.resize(0);
        return nullptr;
    }
    const int32_t cap = tree_->capacity;
    int32_t level = path.size() - 1;
    BTreeNode* node = path[level].node;
    const int32_t s = path[level].slot;

    if (path[level].on_element) {
        if (!node->leaf) {
            // The next element is the first of the subtree right of this one.
            path[level].slot = s + 1;
            descend_leftmost(path, node->kids(cap)[s + 1], level + 1);
            return path[path.size() - 1].node->elems()[0];
        }
        if (s + 1 < node->count) {
            path[level].slot = s + 1;
            return node->elems()[s + 1];
        }
    } else if (s < node->count) {
        // A gap left by a search: the element after it is the next.
        path[level].on_element = 1;
        return node->elems()[s];
    }

    // This leaf is done: the next element is the separator after the first
    // child on the way up that is not the last of its parent.
    for (--level; level >= 0; --level) {
        BTreeNode* parent = path[level].node;
        const int32_t ci = path[level].slot;
        if (ci < parent->count) {
            path.resize(level + 1);
            PList& at = path[level];
            at.on_element = 1;
            at.stamp = tree_->stamp;
            return parent->elems()[ci];
        }
    }
    path.resize(0);
    return nullptr;
}

void* BT_Path::locate_prev(SimpleVector<PList>& path) {
    if (!current(path)) {
        path.resize(0);
        return nullptr;
    }
    const int32_t cap = tree_->capacity;
    int32_t level = path.size() - 1;
    BTreeNode* node = path[level].node;
    const int32_t s = path[level].slot;

    if (!node->leaf) {
        // Standing on a separator (a search leaves gaps only in leaves): the
        // previous element is the last of the subtree left of it.
        path[level].slot = s;
        BTreeNode* n = node->kids(cap)[s];
        for (++level;; ++level) {
            PList& at = path[level];
            at.node = n;
            if (n->leaf) {
                at.slot = n->count - 1;
                at.on_element = 1;
                at.stamp = tree_->stamp;
                return n->elems()[n->count - 1];
            }
            at.slot = n->count;
            n = n->kids(cap)[n->count];
        }
    }
    if (s > 0) {
        path[level].slot = s - 1;
        path[level].on_element = 1;
        return node->elems()[s - 1];
    }

    // The front of this leaf: the previous element is the separator before
    // the first child on the way up that is not the first of its parent.
    for (--level; level >= 0; --level) {
        BTreeNode* parent = path[level].node;
        const int32_t ci = path[level].slot;
        if (ci > 0) {
            path.resize(level + 1);
            PList& at = path[level];
            at.slot = ci - 1;
            at.on_element = 1;
            at.stamp = tree_->stamp;
            return parent->elems()[ci - 1];
        }
    }
    path.resize(0);
    return nullptr;
}
