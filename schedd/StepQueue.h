// The scheduling daemon's journal as the queue of its steps (model/
// JobQueue.h): a step's record there is its 'D' record.  A step under way
// (it names machines in its statuses) is kept as its dispatch: the
// dispatch time, the job key and the machines, read back after a restart
// as a run under way; any other step as its state.
#pragma once

#include "model/JobQueue.h"

class Schedd;

class ScheddJobQueue : public JobQueue {
public:
    // with_usage: a fetched step's statuses carry what each machine's node
    // last reported of the run's use.
    explicit ScheddJobQueue(Schedd& schedd, bool with_usage = false) : schedd_(schedd), with_usage_(with_usage) {}
    // Journals the step's record (on disk when it answers 1).
    int store(Step& step) override;
    // The step's state as the queue holds it, and for a step under way its
    // dispatch, job key and one status per machine.  0 when the step is
    // not one of the queue's.
    int fetch(Step& step) override;

private:
    Schedd& schedd_;
    bool with_usage_;
};
