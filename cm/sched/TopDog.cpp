/*
 * Ties a top dog's record to its step, the state's list, the assigned machines and the class
 * count, and later takes it out again. The constructor points the step's environment at a query
 * object that reads the start time from the record, and takes the reference that the destructor
 * gives back. recordUsage and removeUsage walk the same node and machine associations, so the
 * step's assignment must not change between the two calls. preempt first closes the gap in the
 * virtual spaces, then calls removeUsage.
 */
#include "sched/TopDog.h"

#include "model/ClassRec.h"
#include "model/cmMachine.h"
#include "state/cmState.h"
#include "model/cmStep.h"
#include "model/Node.h"
#include "model/RecordEnv.h"
#include "util/VirtualSpaces.h"

namespace {

// The records' view of a top dog.
class TopDogStart : public PlacementQueries {
public:
    long top_dog_start(const TopDog* td) override { return td->startTime; }
};

}  // namespace

TopDog::TopDog(cmStep* s) : step(s) {
    // The object holds no data, since the record asked about comes in as the argument, so one
    // instance serves all steps.
    static TopDogStart start;
    if (step) step->env().placement = &start;
    if (step) step->get_ref(nullptr);
}

TopDog::~TopDog() {
    if (step) step->rel_ref(nullptr);
}

namespace {

// fn(machine) for every machine assigned to each node of the step, once per
// assignment.
template <class Fn>
void each_assigned_machine(cmStep* step, Fn fn) {
    if (!step) return;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        UiLink<Node::MachineList::AttributedAssociation>* link = node->machines.list().get_head();
        for (; link; link = link->next)
            if (link->elem)
                if (cmMachine* m = dynamic_cast<cmMachine*>(link->elem->object)) fn(m);
    }
}

}  // namespace

void TopDog::recordUsage(cmState* state) {
    if (state) state->top_dogs.insert(this);
    each_assigned_machine(step, [this](cmMachine* m) { m->top_dogs.push_back(this); });
    if (step && step->class_rec) ++step->class_rec->top_dog_count;
}

void TopDog::removeUsage(cmState* cm) {
    if (cm) {
        for (int i = 0; i < cm->top_dogs.size(); ++i) {
            if (cm->top_dogs[i] == this) {
                cm->top_dogs.fast_remove(i);
                break;
            }
        }
    }
    each_assigned_machine(step, [this](cmMachine* m) { m->top_dogs.remove(this); });
    if (step && step->class_rec) --step->class_rec->top_dog_count;
}

void TopDog::preempt(cmState* cm) {
    VirtualSpaces* vs = virtual_spaces();
    const int p = virtualSpace;
    // With p = 1 and count = 4 the swaps (1,2) and (2,3) carry the space to position 3, where a
    // count of 3 leaves it out.
    for (int q = p; q + 1 < vs->count; ++q) vs->swap_positions(q, q + 1);
    if (cm) {
        for (int i = 0; i < cm->top_dogs.size(); ++i)
            if (cm->top_dogs[i]->virtualSpace > p) --cm->top_dogs[i]->virtualSpace;
    }
    vs->set_count(vs->count - 1);
    removeUsage(cm);
}
