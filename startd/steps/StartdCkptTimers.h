// The node's checkpoint timing of running steps, on each step's primary
// node: the checkpoint interval of a step with checkpoint = interval (an
// order to the step's starter when it falls due) and the hard and soft
// checkpoint time limits while a checkpoint is taken (the step's limit
// enforcement when one falls due).  Three time-delay queues hold the
// steps' jobs; each hook finds the step again as the job's first step.
#pragma once

#include "thread/Timer.h"

class Context;

class CkptHardLimitQueue : public TimeDelayQueue {
public:
    CkptHardLimitQueue();
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* job) override;
    int process(Context* job) override;
};

class CkptSoftLimitQueue : public TimeDelayQueue {
public:
    CkptSoftLimitQueue();
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* job) override;
    int process(Context* job) override;
};

class CkptIntervalQueue : public TimeDelayQueue {
public:
    CkptIntervalQueue();
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* job) override;
    int process(Context* job) override;
};

// Orderings: the earlier due time first, then the step ids as texts.
int ckptHardDateCompare(void* a, void* b);
int ckptSoftDateCompare(void* a, void* b);
int ckptIntervalCompare(void* a, void* b);

// The daemon's three queues, made at their first use.
CkptHardLimitQueue& ckpt_hard_limit_queue();
CkptSoftLimitQueue& ckpt_soft_limit_queue();
CkptIntervalQueue& ckpt_interval_queue();
// Stops the three queues' timers (the daemon's shutdown).
void stop_ckpt_queues();
