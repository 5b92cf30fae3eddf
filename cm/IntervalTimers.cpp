/*
 * Runs the central manager's periodic work on timer threads, chiefly the watch for machines that
 * stopped reporting. A monitoring pass first collects suspects under shared locks, then takes the
 * queue lock and each suspect's exclusive lock to check again and act. The machine_down_list
 * carries state from one pass to the next: a machine entered in one pass has its steps handled in
 * a later one, unless its startd is available again by then. References taken on machines keep
 * them alive between the phases and while they are listed.
 */
#include "IntervalTimers.h"

#include <ctime>
#include <vector>

#include "CentralManager.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "config/QwConfig.h"
#include "config/Stanzas.h"

#include "log/Debug.h"
#include "model/Machine.h"
#include "model/TransActionCounter.h"
#include "thread/LockTrace.h"
#include "util/BTree.h"
#include "util/SimpleVector.h"

// Setting the interval to 0 stops further runs, and the wait lets a running one finish. Both must
// happen here, while the derived object is still whole, because the timer calls IntervalAction
// through the virtual table.
ShowThreadCount::~ShowThreadCount() {
    update_interval(0);
    wait_till_inactive();
}

void ShowThreadCount::IntervalAction() {
    static const char* const who = "virtual void ShowThreadCount::IntervalAction()";
    // Local to the run, so each report sums the machines' counters afresh instead of adding to the
    // previous report's totals.
    TransActionCounter total;
    // Held shared over the whole walk, since path keeps the position in the tree between
    // locate_next calls. It is released before the totals are logged.
    read_lock(Machine::MachineSync, who, "MachineSync");
    SimpleVector<BT_Path::PList> path(0, 5);
    for (void* e = Machine::machineNamePath.locate_first(path); e; e = Machine::machineNamePath.locate_next(path)) {
        total.accumData(static_cast<Machine*>(e)->transaction_counter());
    }
    release_lock(Machine::MachineSync, who, "MachineSync");
    dprintfx(D_ALWAYS, "Total Connections = %d.\n", total.getCount(TransActionCounter::CONNECTIONS));
    dprintfx(D_ALWAYS, "Failed Connections = %d.\n", total.getCount(TransActionCounter::FAILED_CONNECTIONS));
    dprintfx(D_ALWAYS, "Total Out Transactions = %d.\n", total.getCount(TransActionCounter::OUTBOUND_TRANSACTIONS));
    dprintfx(D_ALWAYS, "Failed Out Transactions = %d.\n",
             total.getCount(TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS));
    dprintfx(D_ALWAYS, "Total In Transactions = %d.\n", total.getCount(TransActionCounter::INBOUND_TRANSACTIONS));
    dprintfx(D_ALWAYS, "Failed In Transactions = %d.\n",
             total.getCount(TransActionCounter::FAILED_INBOUND_TRANSACTIONS));
}

MonitorMachines::~MonitorMachines() {
    update_interval(0);
    wait_till_inactive();
}

// Timer intervals are in milliseconds and the time stamps in seconds, so an interval of 120000
// gives a threshold of 120.
void MonitorMachines::IntervalAction() { monitor_machines(interval() / 1000); }

void monitor_machines(int interval) {
    static const char* const who = "void cm::monitor_machines(int)";
    cm* c = cm::thecm;
    if (!c) return;
    const int32_t now = static_cast<int32_t>(::time(nullptr));
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", interval);
    std::vector<cmMachine*> candidates, down_candidates;

    read_lock(Machine::MachineSync, who, "MachineSync");
    SimpleVector<BT_Path::PList> path(0, 5);
    for (void* e = Machine::machineNamePath.locate_first(path); e; e = Machine::machineNamePath.locate_next(path)) {
        cmMachine* m = dynamic_cast<cmMachine*>(static_cast<Machine*>(e));
        if (!m) continue;
        QwConfig* stanza = QwConfig::find_stanza(m->name(), QW_MACHINE_STANZA);
        // Only this boolean outlives the stanza's reference, which is given back at once. Machines
        // without a current stanza are left out of the pass.
        const bool current = stanza && stanza->isCurrent();
        if (stanza) stanza->rel_ref(who);
        if (!current) continue;
        const char* name = m->name().chars();
        dprintfx(D_LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in cm::monitor_machines\n", name);
        // Shared is enough for reading the machine's state; the decisions made here are
        // provisional and are checked again under the exclusive lock.
        m->machine_lock.pr();
        dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::monitor_machines\n", name);
        bool candidate = false;
        if (m->flag(cmMachine::CONNECTED) || m->flag(cmMachine::STARTD_AVAIL)) {
            dprintfx(D_FULLDEBUG, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n", name,
                     now - m->time_stamp, interval);
            // Strictly greater: with an interval of 120, a machine last heard from 120 seconds ago
            // stays, and one at 121 becomes a candidate.
            if (now - m->time_stamp > interval) candidate = true;
        }
        // Works over two passes: an unaccounted initiator sets the mark in one pass and the next
        // pass consumes it. While the condition lasts, passes therefore alternate between marking
        // and consuming.
        if (m->flag(cmMachine::VERIFY_DUE)) {
            // The verification request to the node daemon belongs to the
            // transaction code; the mark is consumed here.
            dprintfx(D_FULLDEBUG, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", name);
            m->clear_flag(cmMachine::VERIFY_DUE);
        } else if (m->flag(cmMachine::INITIATORS_UNACCOUNTED)) {
            m->set_flag(cmMachine::VERIFY_DUE);
        }
        if (m->time_stamp == 0 && m->machine_steppath.count() > 0 && !m->never_heard_reported) {
            dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n", name);
            candidate = true;
        }
        if (candidate) {
            // Keeps the machine valid once MachineSync is released; the matching rel_ref is at the
            // end of the pass.
            m->get_ref(who);
            candidates.push_back(m);
        }
        m->machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in cm::monitor_machines\n\n", name);
    }
    release_lock(Machine::MachineSync, who, "MachineSync");

    // A quiet pass ends here without taking the queue lock. The list must be empty too, as
    // machines entered earlier still need handling when there are no new candidates.
    if (candidates.empty() && c->machine_down_list.get_count() == 0) return;
    lock_queues(*c, "monitor_machines");
    auto lock = [](cmMachine* m) {
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::monitor_machines\n", m->name().chars());
        m->machine_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::monitor_machines\n", m->name().chars());
    };
    auto unlock = [](cmMachine* m) {
        m->machine_lock.v();
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::monitor_machines\n", m->name().chars());
    };
    for (cmMachine* m : candidates) {
        lock(m);
        const char* name = m->name().chars();
        // Tested again because the machine may have reported between the shared and the exclusive
        // lock; a fresh time_stamp then leaves it untouched.
        if ((m->flag(cmMachine::CONNECTED) || m->flag(cmMachine::STARTD_AVAIL)) && now - m->time_stamp > interval) {
            // Read before machine_down() runs, so the choice rests on the state the machine had
            // while it still counted as up.
            if (m->flag(cmMachine::STARTD_AVAIL) && m->machine_steppath.count() > 0) {
                down_candidates.push_back(m);
                dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", name);
            }
            dprintfx(D_ALWAYS, "cm_machine %s down\n", name);
            m->machine_down();
        } else if (m->time_stamp == 0) {
            // Reported once; later passes leave it alone until it is heard
            // from, so its steps' scheduling daemons are not told again and
            // again.
            m->never_heard_reported = 1;
            down_candidates.push_back(m);
            dprintfx(D_ALWAYS,
                     "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n", name);
        }
        unlock(m);
    }

    // Machines already on the list: their steps are reported now.
    std::vector<cmMachine*> listed;
    {
        // Copied out first, because the next loop deletes elements from this same list.
        UiList<cmMachine>::cursor_t cur = nullptr;
        while (cmMachine* m = c->machine_down_list.next(cur)) listed.push_back(m);
    }
    for (cmMachine* m : listed) {
        lock(m);
        UiList<cmMachine>::cursor_t cur = nullptr;
        c->machine_down_list.delete_elem(m, cur);
        // A machine whose startd is available again just leaves the list, with no count and no
        // report.
        if (!m->flag(cmMachine::STARTD_AVAIL)) {
            ++m->down_count;
            dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", m->name().chars(), m->down_count);
            m->machine_steppath.for_each([m](cmStep* s) {
                dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().chars(), s->job() ? s->job()->jobType : 0);
                // One step whose schedd_machine is up is enough to set VERIFY_JOBS on the machine.
                if (cmMachine* sm = dynamic_cast<cmMachine*>(s->schedd_machine)) {
                    if (sm->flag(cmMachine::SCHEDD_UP)) m->set_flag(cmMachine::VERIFY_JOBS);
                }
                // The report to the scheduling daemon belongs to the
                // transaction code; the names are collected and cleared.
                s->down_machine_names.insert(m->name());
            });
            m->machine_steppath.for_each([](cmStep* s) { s->down_machine_names = Vector<string>(); });
        }
        unlock(m);
        // Gives back the reference the list held for this entry.
        m->rel_ref(who);
    }
    // Entered only after the listed machines were handled, so a new entry waits at least until the
    // next pass.
    for (cmMachine* m : down_candidates) {
        bool found = false;
        UiList<cmMachine>::cursor_t cur = nullptr;
        while (cmMachine* x = c->machine_down_list.next(cur)) found = found || x == m;
        dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n", m->name().chars(),
                 found ? 1 : 0);
        // One entry per machine, each with one reference of its own, which keeps the release on
        // removal balanced.
        if (!found) {
            m->get_ref(who);
            c->machine_down_list.insert_last(m, cur);
        }
    }
    unlock_queues(*c, "monitor_machines");
    for (cmMachine* m : candidates) m->rel_ref(who);
}

Rebalance::~Rebalance() {
    update_interval(0);
    wait_till_inactive();
}

// The recalculation belongs to the step queues; nothing is recomputed yet.
void Rebalance::IntervalAction() {}

CleanVxPartitions::~CleanVxPartitions() {
    update_interval(0);
    wait_till_inactive();
}

// Torus partitions are not managed yet.
void CleanVxPartitions::IntervalAction() {}
