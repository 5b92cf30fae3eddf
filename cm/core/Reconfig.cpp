// Reconfiguration on SIGHUP: the configuration is read again and the
// central manager's records are brought in line with it.
#include <cstdlib>
#include <vector>

#include "core/CentralManager.h"
#include "model/ClassRec.h"
#include "state/Queues.h"
#include "model/RecordEnv.h"
#include "state/ports/FairSharePort.h"
#include "model/UserRec.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "model/Machine.h"
#include "thread/LockTrace.h"
#include "index/BTree.h"
#include "util/SimpleVector.h"

namespace {

// This one label goes with the scans, the fair share update and the reference releases of a
// reconfiguration.
const char* const kWho = "void cm::reconfig()";

// Copies the limits of a user or group stanza into the record.  Answers the
// old max_steps_running.
int32_t copy_limits(const RecordEnv& env, UserGroupRec& rec, QW_Type type, const char* kind) {
    // The stanza comes with a reference that the rel_ref at the end gives back. v is the same
    // object seen as UserGroupValues, so it is good only until that release.
    QwConfig* s = QwConfig::get_stanza(rec.name, type);
    UserGroupValues* v = s ? dynamic_cast<UserGroupValues*>(s) : nullptr;
    // A stanza that is missing or of another type ends the daemon here, so callers only ever go on
    // with a record whose limits were all copied.
    if (!v) {
        dprintfx(D_ALWAYS, "cm::reconfig: %s stanza is NULL.\n", kind);
        std::abort();
    }
    // Must be read before the next line overwrites it: the callers compare old and new to decide
    // on a rescan.
    const int32_t old_running = rec.max_steps_running;
    rec.max_steps_running = v->max_steps_running;
    rec.max_steps_queued = v->max_steps_queued;
    rec.max_steps_idle = v->max_steps_idle;
    rec.max_total_tasks = v->max_total_tasks;
    rec.max_reservations = v->max_reservations;
    rec.max_reservation_duration = v->max_reservation_duration;
    rec.fair_shares = v->fair_shares;
    const bool user = type == QW_USER_STANZA;
    dprintfx(D_FULLDEBUG,
             user ? "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
                    "max_total_tasks=%d\n"
                  : "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
                    "max_total_tasks=%d\n",
             rec.recName(), rec.max_steps_queued, rec.max_steps_idle, rec.max_steps_running, rec.max_total_tasks);
    dprintfx(D_RESERVATION,
             user ? "RES: cm::reconfig: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n"
                  : "RES: cm::reconfig: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             rec.recName(), rec.max_reservations, 0);
    dprintfx(D_RESERVATION,
             user ? "RES: cm::reconfig: UserRec %s, max_reservation_duration = %d\n"
                  : "RES: cm::reconfig: GroupRec %s, max_reservation_duration = %d\n",
             rec.recName(), rec.max_reservation_duration);
    if (env.fair_share_on) {
        dprintfx(D_FAIRSHARE,
                 user ? "FAIRSHARE: cm::reconfig: UserRec %s, fair_shares = %d\n"
                      : "FAIRSHARE: cm::reconfig: GroupRec %s, fair_shares = %d\n",
                 rec.recName(), rec.fair_shares);
    }
    s->rel_ref(kWho);
    return old_running;
}

}  // namespace

// A negative limit means no limit. Steps can have been held back only by an old limit of 0 or
// more, and a new look helps only if the new limit leaves room. With 5 running, 5 to 8 and 5 to -1
// answer true, while 5 to 3 and -1 to 8 answer false. A lowered limit can still answer true: 5 to
// 3 with 2 running.
bool limit_rescan_needed(int32_t old_limit, int32_t new_limit, int32_t running) {
    return old_limit >= 0 && new_limit != old_limit && (new_limit < 0 || running < new_limit);
}

// Copies the limits and answers whether the user's steps need a new look. It marks no step itself:
// cm::reconfig does that after the class limits have been read again too.
bool reconfig_user_limits(const RecordEnv& env, UserRec& user) {
    const int32_t old_running = copy_limits(env, user, QW_USER_STANZA, "User");
    if (!limit_rescan_needed(old_running, user.max_steps_running, user.steps_running.getReal())) return false;
    dprintfx(D_NEGOTIATE, "Rescanning all steps for user %s\n", user.recName());
    return true;
}

// The same for a group, judged by the group's own count of running steps.
bool reconfig_group_limits(const RecordEnv& env, GroupRec& group) {
    const int32_t old_running = copy_limits(env, group, QW_GROUP_STANZA, "Group");
    if (!limit_rescan_needed(old_running, group.max_steps_running, group.steps_running.getReal())) return false;
    dprintfx(D_NEGOTIATE, "Rescanning all steps for group %s\n", group.recName());
    return true;
}

// Works in two passes. The scan updates each record under its machine lock and only collects the
// machines to take down. The down operations follow after the scan, each under a freshly taken
// machine lock.
void cm::reconfig_machines() {
    QwCluster* c = cluster();
    // Without a cluster record, no machine is taken down for having left the file.
    const bool take_down_removed = c && c->take_down_removed_machines;
    Vector<cmMachine*> take_down(0, 5);
    Vector<cmMachine*> fenced(0, 5);
    cmState::env().machines->for_each_by_name(kWho, [&](Machine* e) {
        cmMachine* m = dynamic_cast<cmMachine*>(e);
        if (!m) return;
        QwConfig* stanza = QwConfig::find_stanza(m->name(), QW_MACHINE_STANZA);
        MachineStanza* ms = dynamic_cast<MachineStanza*>(stanza);
        const char* name = m->name().chars();
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::reconfig\n", name);
        m->machine_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::reconfig\n", name);
        // A machine counts as gone both when it has no stanza and when its stanza is not current.
        const bool current = stanza && stanza->isCurrent();
        // Clearing HEARD_FROM while the lock is held keeps a second reconfiguration from taking
        // the same machine down again, unless the flag has been set anew in between.
        if (take_down_removed && m->flag(cmMachine::HEARD_FROM) && !current) {
            m->clear_flag(cmMachine::HEARD_FROM);
            take_down.insert(m);
        }
        // A machine without a machine stanza keeps the job limit and the exclusive flag it had.
        if (ms) {
            const int32_t old_limit = m->max_jobs_scheduled;
            m->max_jobs_scheduled = ms->max_jobs_scheduled;
            // The same rule as for users: going from 10 to 20 with 10 steps scheduled marks every
            // step of this scheduling daemon for a new look.
            if (limit_rescan_needed(old_limit, m->max_jobs_scheduled, m->steps_scheduled.getReal())) {
                dprintfx(D_NEGOTIATE, "Rescanning all steps for schedd %s\n", name);
                m->schedd_steppath.scan(
                    [](cmStep* s, void*, void*) { cm::set_rescan_on(s, nullptr, nullptr); }, nullptr, nullptr);
            }
            const bool exclusive = ms->master_node_exclusive;
            if (exclusive != m->flag(cmMachine::MASTER_NODE_EXCLUSIVE)) {
                // The classes' places on the machine are decided afresh.
                m->rescan_runclasses();
                if (exclusive)
                    m->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
                else
                    m->clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
            }
        }
        // Only noted here. Whether the scheduling daemon is still up is decided in the second
        // pass.
        if (m->schedd_fenced) fenced.insert(m);
        m->machine_flags2 &= ~cmMachine::BACKLEVEL_MAILED;
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::reconfig\n\n", name);
        m->machine_lock.v();
        // find_stanza may have found nothing, so there is a reference to give back only for a
        // stanza that exists.
        if (stanza) stanza->rel_ref(kWho);
    });

    // Then, one machine's lock at a time: machines that left the file, and
    // scheduling daemons that were fenced while still up.
    auto under_lock = [this](cmMachine* m, void (cmMachine::*op)(cmState&), bool only_if_schedd_up) {
        const char* name = m->name().chars();
        dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in cm::reconfig\n", name);
        m->machine_lock.p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in cm::reconfig\n", name);
        // The machine lock was free between the passes, so SCHEDD_UP has to be read again under
        // it. A machine on both lists went through machine_down first and gets schedd_down only if
        // the flag is still set.
        if (!only_if_schedd_up || m->flag(cmMachine::SCHEDD_UP)) (m->*op)(*this);
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in cm::reconfig\n\n", name);
        m->machine_lock.v();
    };
    for (int i = 0; i < take_down.size(); ++i) under_lock(take_down[i], &cmMachine::machine_down, false);
    for (int i = 0; i < fenced.size(); ++i) under_lock(fenced[i], &cmMachine::schedd_down, true);
}

// Under the external scheduler the assigned steps are filed again, so that
// they are judged by the new configuration, and stamped for a new look.
void cm::requeue_assigned_steps() {
    // The queue is copied out before any step is refiled, so that refiling cannot disturb the
    // scan.
    SimpleVector<Context*> assigned(0, 5);
    assignedqueue.scan(&insert_context, &assigned, nullptr);
    for (int i = 0; i < assigned.size(); ++i) {
        if (cmStep* s = dynamic_cast<cmStep*>(assigned[i])) refile_assigned(s);
        // Every collected entry gives its reference back, including one that is not a cmStep and
        // was not refiled.
        assigned[i]->rel_ref(kWho);
    }
}

// Runs in a fixed order: files, locks, settings, then users, groups, classes and machines, each
// judged by the settings just applied. The serverpath lock is taken before the queue lock and
// released as soon as the parameters are set, while the queue lock is held until every record has
// been handled. If the files cannot be read, all later steps still run with the previous
// configuration.
void cm::reconfig() {
    // The files are read again first: the configuration lock comes before
    // every lock of the central manager.
    if (!ConfigFile::reread(configLock()))
        dprintfx(D_ALWAYS, "The configuration files could not be read again; the previous configuration stays.\n");
    lock_serverpath(*this, "cm::reconfig");
    lock_queues(*this, "cm::reconfig");
    // Stands before apply_settings, so that recorded usage is brought up to the present before new
    // settings take effect.
    if (env().fair_share_on && fair_share) fair_share->update_ALL(kWho);
    dprintfx(D_ALWAYS, "Re reading config file\n");
    apply_settings();
    init_params();
    unlock_serverpath(*this, "cm::reconfig");

    // Users and groups: new limits from their stanzas; where a limit was
    // raised or lifted, every step of their per-class records gets a new look.
    // A limit that was raised lets held-back steps in.
    auto rescan_steps = [](UserGroupRec& rec) {
        rec.for_each_aux([](AuxClassRec& aux) {
            aux.queue.for_each([](cmStep* step) { cm::set_rescan_on(step, nullptr, nullptr); });
        });
    };
    env().for_each_user([&](UserRec& user) {
        const bool rescan = reconfig_user_limits(env(), user);
        // The user's limits per class; the records are collected first, as
        // re-admitting a step files it through the user's class records.
        std::vector<AuxClassRec*> held_back;
        // at_max is read after aux.reconfig(), so the list reflects the class limits just read.
        user.for_each_aux([&](AuxClassRec& aux) {
            aux.reconfig();
            if (aux.at_max) held_back.push_back(&aux);
        });
        for (AuxClassRec* aux : held_back) aux->check_maxqueued();
        if (rescan) rescan_steps(user);
        // The check on the user as a whole follows the checks per class, which may already have
        // let steps in.
        if (user.flags & UserRec::AT_MAX_QUEUED) check_maxqueued_user(*this, &user);
    });
    env().for_each_group([&](GroupRec& group) {
        if (reconfig_group_limits(env(), group)) rescan_steps(group);
        if (group.flags & GroupRec::AT_MAX_QUEUED) check_maxqueued_group(*this, &group);
    });
    BTreeManager<ClassRec, char>& classes = env().classpath;
    classes.scan(&ClassRec::reconfig, nullptr, nullptr);

    reconfig_machines();
    if (external_scheduler) requeue_assigned_steps();
    reset_step_priorities();
    unlock_queues(*this, "cm::reconfig");

    // Asked for only after the queue lock is released, so the cycle it wakes does not have to wait
    // for this method.
    request_cycle(CycleRequest::post, "cm::reconfig");
}
