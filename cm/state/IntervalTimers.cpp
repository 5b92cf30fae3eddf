/*
 * Does the central manager's periodic work: it logs connection totals, takes down machines that
 * stopped reporting, files waiting steps again when their priority changed, saves the fair-share
 * table and collects torus partitions. Each timer reaches the shared cmState through owner() when
 * it fires. Machine monitoring and rebalancing gather their work first and change the queues
 * afterwards under the queues' lock; what they gathered may be out of date by then, so they test
 * or calculate again. Reports of lost machines also span two passes, with machine_down_list
 * carrying the machines from one to the next.
 */
#include "state/IntervalTimers.h"

#include <string>
#include "state/ports/FairSharePort.h"
#include "model/RecordEnv.h"
#include "model/CmClock.h"

#include <ctime>
#include <vector>

#include "state/cmState.h"
#include "model/ClassRec.h"
#include "state/Outbound.h"
#include "state/UserQueues.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "state/ports/MachineEvents.h"
#include "state/ports/PartitionManager.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "model/Machine.h"
#include "model/TransActionCounter.h"
#include "thread/LockTrace.h"
#include "index/BTree.h"
#include "util/SimpleVector.h"

namespace {

// A machine without a stanza counts as not current. The answer is copied out before rel_ref,
// because the stanza may not be touched once its reference is given back.
bool machine_is_current(cmMachine* m, const char* who) {
    QwConfig* stanza = m->config().stanza(m->name(), QW_MACHINE_STANZA);
    const bool current = stanza && stanza->isCurrent();
    if (stanza) stanza->rel_ref(who);
    return current;
}

// The dynamic_cast yields null for a null schedd_machine as well as for a Machine that is no
// cmMachine, so both count as a scheduling daemon that is down.
bool schedd_is_up(cmStep* s) {
    cmMachine* sm = dynamic_cast<cmMachine*>(s->schedd_machine);
    return sm && sm->flag(cmMachine::SCHEDD_UP);
}

}  // namespace

// ---- ShowThreadCount ----

ShowThreadCount::~ShowThreadCount() {
    // This belongs in the derived destructor: once it ends, a running action would find the
    // derived part of the object gone. The interval is cleared before the wait so that no new run
    // follows the one waited for. The other timers' destructors keep the same order.
    update_interval(0);
    wait_till_inactive();
}

void ShowThreadCount::IntervalAction() {
    static const char* const who = "virtual void ShowThreadCount::IntervalAction()";
    TransActionCounter total;
    cmState* c = owner();
    if (!c) return;
    c->env().machines->for_each_by_name(who, [&](Machine* m) { total.accumData(m->transaction_counter()); });
    dprintfx(D_ACCOUNT, "Total Connections = %d.\n", total.getCount(TransActionCounter::CONNECTIONS));
    dprintfx(D_ACCOUNT, "Failed Connections = %d.\n", total.getCount(TransActionCounter::FAILED_CONNECTIONS));
    dprintfx(D_ACCOUNT, "Total Out Transactions = %d.\n", total.getCount(TransActionCounter::OUTBOUND_TRANSACTIONS));
    dprintfx(D_ACCOUNT, "Failed Out Transactions = %d.\n",
             total.getCount(TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS));
    dprintfx(D_ACCOUNT, "Total In Transactions = %d.\n", total.getCount(TransActionCounter::INBOUND_TRANSACTIONS));
    dprintfx(D_ACCOUNT, "Failed In Transactions = %d.\n",
             total.getCount(TransActionCounter::FAILED_INBOUND_TRANSACTIONS));
}

// ---- MonitorMachines ----

MonitorMachines::~MonitorMachines() {
    update_interval(0);
    wait_till_inactive();
}

void MonitorMachines::IntervalAction() {
    // The pass asks each machine's stanza whether it is current.
    ConfigurationShare shared(owner(), "virtual void MonitorMachines::IntervalAction()");
    // The interval is kept in milliseconds and the pass compares seconds: 60000 becomes 60.
    if (cmState* c = owner()) c->monitor_machines(interval() / 1000);
}

// A machine that goes stale is marked down in this pass, but its steps are reported one pass
// later, and then only if its node daemon is still missing. The scan therefore collects
// candidates, the second loop marks them, the third reports entries of the earlier pass, and the
// fourth adds the new entries.
void cmState::monitor_machines(int interval) {
    static const char* const who = "void cm::monitor_machines(int)";
    const int32_t now = cmclock::now();
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", interval);
    // Every machine of the work lists carries a reference of the pass.
    std::vector<cmMachine*> candidates, down_candidates;
    std::vector<cmStep*> to_report;
    // Staleness in 64 bits: a time stamp of 0 and a large interval do not
    // wrap.
    auto stale = [now, interval](cmMachine* m) {
        // The comparison is strict. With an interval of 60 and now at 1000, a stamp of 940 is
        // still fresh (60 > 60 fails) and 939 is stale.
        return static_cast<int64_t>(now) - m->time_stamp > static_cast<int64_t>(interval);
    };

    // Scan pass, under shared locks only.
    env().machines->for_each_by_name(who, [&](Machine* e) {
        cmMachine* m = dynamic_cast<cmMachine*>(e);
        if (!m || !machine_is_current(m, who)) return;
        const char* name = m->name().chars();
        dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in cm::monitor_machines\n", name);
        m->machine_lock.pr();
        dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::monitor_machines\n", name);
        bool candidate = false;
        if (m->flag(cmMachine::CONNECTED) || m->flag(cmMachine::STARTD_AVAIL)) {
            dprintfx(D_FULLDEBUG, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n", name,
                     now - m->time_stamp, interval);
            if (stale(m)) candidate = true;
        }
        // The verification marks change under the shared lock: this pass is
        // their only writer besides the node update, which holds the lock
        // exclusively.
        if (m->flag(cmMachine::VERIFY_DUE)) {
            // Verification takes two passes: INITIATORS_UNACCOUNTED first sets VERIFY_DUE, and the
            // next pass queues the order and clears the mark. This gives a node update one
            // interval to settle the matter. If the condition stays, the order goes out on every
            // second pass, not on each.
            dprintfx(D_FULLDEBUG, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", name);
            outbound().verify_jobs(m);
            m->clear_flag(cmMachine::VERIFY_DUE);
        } else if (m->flag(cmMachine::INITIATORS_UNACCOUNTED)) {
            m->set_flag(cmMachine::VERIFY_DUE);
        }
        // A machine never heard from whose steps were reported once is left
        // alone until it reports: its steps' scheduling daemons are not told
        // again on every pass.
        if (m->time_stamp == 0 && m->machine_steppath.count() > 0 && !m->never_heard_reported) {
            dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n", name);
            candidate = true;
        }
        if (candidate) {
            m->get_ref(who);
            candidates.push_back(m);
        }
        m->machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in cm::monitor_machines\n\n", name);
    });

    // No reference is lost by returning here, since candidates is empty; a quiet pass thus avoids
    // the queues' lock.
    if (candidates.empty() && machine_down_list.get_count() == 0) return;
    // The scan has released its machine locks by now. From here on the queues' lock is held first
    // and one machine lock at a time is taken inside it.
    lock_queues(*this, "monitor_machines");
    auto lock = [](cmMachine* m) {
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::monitor_machines\n", m->name().chars());
        m->machine_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::monitor_machines\n", m->name().chars());
    };
    auto unlock = [](cmMachine* m) {
        m->machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::monitor_machines\n", m->name().chars());
    };

    // Candidate pass: machines still stale are marked down.
    for (cmMachine* m : candidates) {
        lock(m);
        const char* name = m->name().chars();
        // The machine was unlocked after the scan and may have reported since, so staleness is
        // tested again under the exclusive lock. A machine that reported in between has a fresh,
        // nonzero stamp and falls through both branches untouched.
        if ((m->flag(cmMachine::CONNECTED) || m->flag(cmMachine::STARTD_AVAIL)) && stale(m)) {
            // Without steps there is nobody to report to, so such a machine is marked down but
            // stays off the down list.
            if (m->flag(cmMachine::STARTD_AVAIL) && m->machine_steppath.count() > 0) {
                m->get_ref(who);
                down_candidates.push_back(m);
                dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", name);
            }
            dprintfx(D_ALWAYS, "cm_machine %s down\n", name);
            // The handler runs with both the queues' lock and this machine's exclusive lock held.
            if (MachineEvents* events = machine_events) events->machine_down(*this, m);
        } else if (m->time_stamp == 0) {
            m->never_heard_reported = 1;
            m->get_ref(who);
            down_candidates.push_back(m);
            dprintfx(D_ALWAYS,
                     "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n", name);
        }
        unlock(m);
    }

    // Down-list pass: machines entered by an earlier pass and still without
    // their node daemon have their steps reported.
    std::vector<cmMachine*> listed;
    {
        // The entries are copied out first because the loop below deletes from the list, which
        // would disturb a cursor still walking it.
        UiList<cmMachine>::cursor_t cur = nullptr;
        while (cmMachine* m = machine_down_list.next(cur)) listed.push_back(m);
    }
    for (cmMachine* m : listed) {
        lock(m);
        UiList<cmMachine>::cursor_t cur = nullptr;
        // The entry leaves the list whether or not the node daemon came back; a machine that
        // returned in time is dropped here without a report.
        machine_down_list.delete_elem(m, cur);
        if (!m->flag(cmMachine::STARTD_AVAIL)) {
            ++m->down_count;
            dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", m->name().chars(), m->down_count);
            m->machine_steppath.for_each([m, &to_report](cmStep* s) {
                dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().chars(),
                         s->job() ? s->job()->jobType : 0);
                s->sched().down_machine_names.insert(m->name());
                if (schedd_is_up(s)) m->set_flag(cmMachine::VERIFY_JOBS);
                // A step is queued for reporting at its first lost machine only. If it runs on A
                // and B and both are down, A makes the size 1 and queues it with a reference, B
                // makes it 2 and just adds its name, so one order names both. This relies on the
                // names being empty when the pass begins.
                if (s->sched().down_machine_names.size() == 1) {
                    s->get_ref("void cm::monitor_machines(int)");
                    to_report.push_back(s);
                }
            });
        }
        unlock(m);
        // Released after the unlock, as this may be the last reference and the lock is part of the
        // machine.
        m->rel_ref(who);  // the list's reference
    }

    // New entries, examined by the next pass.
    for (cmMachine* m : down_candidates) {
        bool found = false;
        UiList<cmMachine>::cursor_t cur = nullptr;
        while (cmMachine* x = machine_down_list.next(cur)) found = found || x == m;
        dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n", m->name().chars(),
                 found ? 1 : 0);
        if (!found) {
            // This reference belongs to the list, apart from the one in down_candidates, and is
            // given back when a later pass takes the entry off.
            m->get_ref(who);
            cur = nullptr;
            machine_down_list.insert_last(m, cur);
        }
    }

    // Reports: one order per step, naming every machine of it that went
    // down in this pass.
    for (cmStep* s : to_report) {
        if (schedd_is_up(s) && outbound().machines_down(s, s->sched().down_machine_names))
            dprintfx(D_FULLDEBUG, "Queued command MachineMayBeDown for step %s to %s\n", s->id().chars(),
                     s->schedd_machine->name().chars());
        // The names are cleared even when no order was queued. Left in place, they would keep the
        // size from being 1 on a later pass, and the step would not be reported again.
        s->sched().down_machine_names = Vector<string>();
        s->rel_ref("void cm::monitor_machines(int)");
    }
    unlock_queues(*this, "monitor_machines");
    for (cmMachine* m : down_candidates) m->rel_ref(who);
    for (cmMachine* m : candidates) m->rel_ref(who);
}

// ---- Rebalance ----

Rebalance::~Rebalance() {
    update_interval(0);
    wait_till_inactive();
}

// With compute at 0 the state alone decides; with compute at 1 a step in a waiting state must also
// have a changed SYSPRIO.
int Rebalance::check_step(cmStep* s) {
    s->contextReadLock();
    int answer = 1;
    switch (s->state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::VACATED:
        case Step::NOTRUN: answer = 0; break;
        default: break;
    }
    const int32_t old = s->sysprio;
    // The read lock has to be gone before the calculation below, which runs under the write lock
    // of the same step.
    s->contextUnLock();
    if (answer && compute) {
        // The evaluation writes the step's expression variables, so it runs
        // under the step's write lock.
        const int now = s->calculate_sysprio_locked();
        if (now == old) return 0;
        dprintfx(D_FULLDEBUG, "Sysprio of step %s has changed from %d to %d\n", s->id().chars(), old, now);
    }
    return answer;
}

void Rebalance::process_step(cmStep* s) {
    cmState* c = owner();
    s->contextLock();
    // Calculated afresh, because the collecting scan ran before the queues' lock was taken and its
    // result was not kept. If the value is back at the filed one, the step stays where it is.
    const int now = s->calculate_sysprio();
    if (now != s->sysprio && c) {
        // The step is taken off the queues while sysprio still holds the value it was filed under;
        // the new value is set only after the removals.
        c->dequeue_step(s);
        if (s->step_flags & cmStep::QUEUED_STEP) {
            out_of_user_queues(*c, s);
        } else {
            out_of_user_notqueued(s);
            s->_flags &= ~cmStep::HELD_BACK_MARKS;
        }
        // prev_q_sysprio keeps the value before the latest real change: with q_sysprio 100 and a
        // new 120 it becomes 100. If q_sysprio is already 120, both stay as they are.
        if (s->q_sysprio != now) {
            s->prev_q_sysprio = s->q_sysprio;
            s->q_sysprio = now;
        }
        s->sysprio = now;
        add_to_user(*c, s);
        c->enqueue_step(s);
        dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", s->id().chars(), now);
    }
    s->contextUnLock();
}

void Rebalance::IntervalAction() {
    cmState* c = owner();
    if (!c) return;
    dprintfx(D_FULLDEBUG, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
    Vector<cmStep*> list(0, 5);
    // The flag covers the scan alone, so the priorities are compared before the queues' lock is
    // taken, and that lock is held just for filing the changed steps.
    compute = 1;
    c->scan_steps(&list, this);
    compute = 0;
    lock_queues(*c, "Rebalance::IntervalAction");
    process_step_list(&list);
    unlock_queues(*c, "Rebalance::IntervalAction");
}

// ---- FairShareSave ----

FairShareSave::~FairShareSave() {
    update_interval(0);
    wait_till_inactive();
}

void FairShareSave::IntervalAction() {
    cmState* c = owner();
    if (!c || !c->fair_share) return;
    // A reconfiguration rewrites the setting and the path under the queues'
    // lock: they are read under it, the table is saved after.
    lock_queues(*c, "FairShareSave::IntervalAction");
    const bool on = c->env().fair_share_on;
    // A copy of its own is needed: a pointer from chars() could be invalidated by a
    // reconfiguration once the lock is released.
    const std::string path = c->fair_share_save_path.chars();
    unlock_queues(*c, "FairShareSave::IntervalAction");
    if (!on || path.empty()) return;
    c->fair_share->save_to_path(path.c_str(), "FairShareSave::IntervalAction");
}

// ---- CleanVxPartitions ----

CleanVxPartitions::~CleanVxPartitions() {
    update_interval(0);
    wait_till_inactive();
}

void CleanVxPartitions::IntervalAction() {
    cmState* c = owner();
    // The share lasts until the method returns, so it covers the garbage collection as well as the
    // reading of the cluster's settings.
    ConfigurationShare shared(c, "virtual void CleanVxPartitions::IntervalAction()");
    QwCluster* cl = c->cluster();
    if (!c || !cl || !cl->vx_enabled || !cl->vx_active || !c->vx_part_manager) return;
    c->vx_part_manager->garbageCollector();
}
