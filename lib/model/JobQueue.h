// The queue that keeps job steps across a daemon's restarts: a step's
// record is written to it (Step::addToQueue hands the step to store) and
// read back into the step (Step::getFromQueue, fetch).  What a record
// holds and where it lives is the queue's: the scheduling daemon's is its
// journal, where a step's record is its dispatch, job key, machines and
// state.
#pragma once

class Step;

class JobQueue {
public:
    virtual ~JobQueue() = default;
    // Writes the step's record; 1 once it is kept (on disk), else 0.
    virtual int store(Step& step) = 0;
    // Fills the step from its record; 1, or 0 when the queue holds none.
    virtual int fetch(Step& step) = 0;
};
