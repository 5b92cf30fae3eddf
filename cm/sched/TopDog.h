// A top dog: a step that cannot start now and was given the earliest
// future instant at which it can, with its resources set aside in the
// virtual spaces from that instant to its expected end.  The record lives
// in the central manager's top-dog list for the cycle that made it (and in
// the previous list until the end of the next), on each assigned machine's
// top-dog list and in its class's top-dog count.
//
// Nothing here takes a lock: the operations run inside the top-dog search
// or the preemption attempt, under their callers' locks.
#pragma once

#include "util/ResourceAmount.h"

class cmState;
class cmStep;

class TopDog {
public:
    // Holds one reference on the step (released when the record goes).
    explicit TopDog(cmStep* s);
    ~TopDog();
    TopDog(const TopDog&) = delete;
    TopDog& operator=(const TopDog&) = delete;

    // Appends the record to the state's top-dog list (none without a
    // state) and to the top-dog list of every machine assigned to each node
    // of the step (a machine once per assignment), and counts it in the
    // step's class.
    void recordUsage(cmState* state);
    // Undoes recordUsage: off the list (the last entry takes its place),
    // every occurrence off the machines' lists, one fewer in the class.
    void removeUsage(cmState* state);
    // Takes the record's virtual space out of the descriptor (the spaces
    // after it move down one, its slot stays beyond count, the state's
    // later top dogs move down with them) and unregisters it.  The caller
    // has given the set-aside resources back.
    void preempt(cmState* state);

    cmStep* step;
    int virtualSpace = 0;
    long startTime = 0;
    // Marks the spaces in which the top dog holds its set-aside resources
    // (the greatest value over a range tells whether it holds any there).
    ResourceAmount<int> usage{ResourceAmount<int>::AMOUNT_USED};
};
