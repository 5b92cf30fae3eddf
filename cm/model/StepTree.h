// An ordered index of steps without a lock of its own: a B-tree of step
// pointers in the order of one of the step comparators, with its own search
// path.  The holder guards it (a machine's indexes by the machine's lock, a
// class record's queues by the locks of the queue code).  No reference is
// taken on the steps it holds.  Its searches use the calling thread's path
// buffer, so readers under a shared hold do not disturb each other.
#pragma once

#include "index/BTree.h"
#include "util/SimpleVector.h"

class cmStep;

class StepTree {
public:
    using compare_fn = int (*)(void*, void*);

    explicit StepTree(compare_fn cmp) : tree_(cmp, 16), path_(&tree_) {}
    StepTree(const StepTree&) = delete;
    StepTree& operator=(const StepTree&) = delete;

    // 1 when the step was entered, 0 when an equal entry is held already.
    int insert(cmStep* step);
    // 1 when the step was held and is removed, 0 when it was not there.
    int remove(cmStep* step);
    // The held entry that compares equal to key (a step, or the key type of
    // the comparator), or null.
    cmStep* find(void* key);
    bool contains(cmStep* step) { return find(step) == step; }
    // The entry just before (after) the held step in the order, or null at
    // the front (end) and when the step is not held.
    cmStep* before(cmStep* step);
    cmStep* after(cmStep* step);
    int count() const { return tree_.size(); }

    // Calls fn on every entry in order.  fn must not change this index.
    template <class F>
    void for_each(F fn) {
        SimpleVector<BT_Path::PList> walk(0, 5);
        for (void* e = path_.locate_first(walk); e; e = path_.locate_next(walk)) {
            fn(static_cast<cmStep*>(e));
        }
    }
    // Calls fn on the entries in order until it answers false.  fn must not
    // change this index.
    template <class F>
    void walk_while(F fn) {
        SimpleVector<BT_Path::PList> walk(0, 5);
        for (void* e = path_.locate_first(walk); e; e = path_.locate_next(walk)) {
            if (!fn(static_cast<cmStep*>(e))) return;
        }
    }

    // Calls fn on the entries after the held step, in order, until it
    // answers false; nothing when the step is not held.  fn must not change
    // this index.
    template <class F>
    void walk_after(cmStep* step, F fn) {
        SimpleVector<BT_Path::PList> walk(0, 5);
        if (!step || path_.locate_value(walk, step, nullptr) != step) return;
        for (void* e = path_.locate_next(walk); e; e = path_.locate_next(walk)) {
            if (!fn(static_cast<cmStep*>(e))) return;
        }
    }

private:
    BTree tree_;
    BT_Path path_;
};
