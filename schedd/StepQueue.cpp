#include "StepQueue.h"

#include <algorithm>

#include "Schedd.h"
#include "model/Status.h"
#include "model/Step.h"

int ScheddJobQueue::store(Step& step) {
    DispatchRecord d;
    if (!schedd_.parse_step_id(step.id().chars(), d.number, d.step)) return 0;
    d.dispatch = step.dispatchTime;
    d.job_key = step.jobKey;
    dispatch_machines(step, d);
    // A dispatch is read back as a run under way, whatever else the step
    // said of its state.
    d.state = d.machines.empty() ? step.state : static_cast<int32_t>(Step::RUNNING);
    return schedd_.journal_.append(encode_dispatch_record(d)) >= 0 ? 1 : 0;
}

int ScheddJobQueue::fetch(Step& step) {
    const std::string id = step.id().chars();
    int32_t number = 0;
    int index = 0;
    if (!schedd_.parse_step_id(id, number, index)) return 0;
    StepRun run;
    bool running = false;
    {
        std::lock_guard<std::mutex> lk(schedd_.queue_mutex_);
        auto job = schedd_.jobs_.find(number);
        if (job == schedd_.jobs_.end() || static_cast<std::size_t>(index) >= job->second.step_states.size()) return 0;
        step.state = job->second.step_states[static_cast<std::size_t>(index)];
        auto r = schedd_.runs_.find(id);
        if (r != schedd_.runs_.end()) {
            run = r->second;
            running = true;
        }
    }
    if (!running) return 1;
    // Started on every machine (and not held by a preemption): the step
    // runs.
    if (run.started_reported && !run.preempted_reported) step.state = Step::RUNNING;
    step.dispatchTime = run.dispatch;
    step.jobKey = run.job_key;
    ContextList<Status>::cursor_t sc = nullptr;
    for (std::size_t k = 0; k < run.machines.size(); ++k) {
        Status* st = new Status(string(run.machines[k].c_str()));
        if (k < run.tasks.size()) st->tasks = run.tasks[k];
        if (with_usage_ && k < run.usage.size() && run.usage[k].reported) {
            auto* du = new DispatchUsage;
            du->get_ref(nullptr);
            du->jobUsage.total = run.usage[k].job_figures;
            du->starterUsage.total = run.usage[k].starter_figures;
            st->attachDispatchUsage(du);
            du->rel_ref(nullptr);
        }
        step.machineStatus.insert_last(st, sc);
    }
    // The switch tables and launcher host the central manager's order gave.
    put_order_texts(step, run.order);
    return 1;
}
