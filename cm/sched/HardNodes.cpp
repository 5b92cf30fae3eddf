// Node-count placement: each node of the step takes between its minimum
// and maximum of machines, one instance with all the node's tasks on each.
#include <cstring>
#include <memory>
#include <string>

#include "model/ClassRec.h"
#include "model/Consumables.h"
#include "sched/HardSteps.h"
#include "sched/Scheduler.h"
#include "sched/Hard.h"
#include "sched/Placement.h"
#include "sched/PlacementSupport.h"
#include "model/UserRec.h"
#include "model/cmMachine.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "model/MachineReservations.h"
#include "log/Debug.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "model/VxPartition.h"
#include "state/cmState.h"
#include "state/ports/TorusScheduling.h"

namespace {

const char* const kNodesSig = "int Hard::schedule_by_nodes(cmStep*, Accumulator*, long long unsigned int, int)";

// Takes the machine's first allocation out of the list and frees it.
void drop_machine(UiList<Machine_Allocation>& list, const cmMachine* m) {
    for (UiList<Machine_Allocation>::cursor_t c = list.get_head(); c; c = c->next) {
        if (c->elem->machine != m) continue;
        Machine_Allocation* a = c->elem;
        UiList<Machine_Allocation>::cursor_t at = c;
        list.delete_next(at);
        delete a;
        return;
    }
}

// Moves the first held-back allocation of node i to the end of its
// run_list and frees the same machine's allocations held for the other
// nodes.  Earlier nodes lose it too: they take held machines again on the
// way to their maximum, and one machine must not serve two nodes of a step,
// each checked as if it had the machine alone.
void take_held(Accumulator* acc, const std::vector<Node*>& nodes, int i) {
    Machine_Allocation* a = acc->non_pref_list[i].delete_first();
    acc->run_list[i].insert_last(a);
    acc->incrementTaskCount(nodes[i]->initiatorCount(0));
    for (int j = 0; j < static_cast<int>(nodes.size()); ++j)
        if (j != i) drop_machine(acc->non_pref_list[j], a->machine);
}

// The first task limit the node's tasks would exceed (user, group, class,
// user per class), as a reason; false when none is.
bool task_limit_hit(cmStep* step, Accumulator* acc, Node* node) {
    const int initiators = node->initiatorCount(0);
    const int assigned = acc->taskCount();
    // who names the limit's owner; made only for a limit that is hit.
    auto hit = [&](int32_t limit, const ResourceAmount<int>& counter, auto who) {
        const int used = counter.getVirtual();
        if (limit < 0 || used + assigned + initiators <= limit) return false;
        placement::reason("Hard::schedule_by_nodes: %s",
                          "max_total_tasks(%d) exceeded for %s. %d in use, %d already assigned, %d additional for "
                          "this assignment.\n",
                          limit, who().chars(), used, assigned, initiators);
        return true;
    };
    UserRec* u = step->user_rec;
    GroupRec* g = step->group_rec;
    ClassRec* c = step->class_rec;
    AuxClassRec* uc = step->uclass_rec;
    return (u && hit(u->max_total_tasks, u->cur_total_tasks, [&] { return string::format("user %s", u->recName()); })) ||
           (g && hit(g->max_total_tasks, g->cur_total_tasks, [&] { return string::format("group %s", g->recName()); })) ||
           (c && hit(c->max_total_tasks, c->cur_total_tasks, [&] { return string::format("class %s", c->className()); })) ||
           (uc && hit(uc->max_total_tasks, uc->tasks_in_use, [&] {
                return string::format("class %s and user %s", uc->class_rec ? uc->class_rec->className() : "",
                                      uc->owner ? uc->owner->recName() : "");
            }));
}

// Keeps the walk just made, unless one of its texts names the step.
void keep_walk(placement::KeptWalks& kept, cmStep* step, Accumulator* acc, int count, const std::string& key,
               const std::vector<const BitVector*>& usable) {
    const char* sid = step->id().chars();
    auto reasons = std::make_shared<placement::SharedReasons>();
    std::string text;
    for (const string& r : SchedulingReasons::reasons) {
        const char* t = r.chars() ? r.chars() : "";
        if ((sid && *sid && std::strstr(t, sid)) || placement::shared_reasons_of(r)) return;
        text += t;
        reasons->ends.push_back(static_cast<uint32_t>(text.size()));
    }
    reasons->text = std::make_shared<const std::string>(std::move(text));
    placement::KeptWalks::Walk walk;
    walk.key = key;
    for (const BitVector* u : usable) walk.usable.push_back(*u);
    for (int i = 0; i < count; ++i) {
        walk.reusable.push_back(acc->reusable[i] ? *acc->reusable[i] : BitVector(0, 0));
        walk.checked.push_back(acc->checkHistory[i] ? *acc->checkHistory[i] : BitVector(0, 0));
    }
    if (acc->unusable) walk.unusable = std::make_shared<BitVector>(*acc->unusable);
    walk.reasons = std::move(reasons);
    kept.keep(std::move(walk));
}

// The shape of the step as the machine checks of its walk see it, when the
// walk's outcome may be kept for other steps of the same shape (false
// otherwise): the amounts they read are the machines', the classes', the
// users' and the groups', which KeptWalks watches; what the step brings is
// in the key and in its nodes' usable machines.
bool walk_key(cmState& state, cmStep* step, const std::vector<Node*>& nodes, Accumulator* acc, int whatfor,
              bool reservations, std::string& key, std::vector<const BitVector*>& usable) {
    if (whatfor != 0 || !placement::walks_may_be_kept() || !SchedulingReasons::reasons.empty()) return false;
    const cmStep::Scheduling& part = step->schedView();
    if (part.rejected_step_machs.get_count() > 0 || hard_steps::is_coscheduled(step) || step->mode == 4) return false;
    if (!step->extrasView().adapter_reqs.empty() || part.rset_req.rsetType() != RSET_NONE ||
        part.rset_req.pcoreReq().affinity_kind != 0)
        return false;
    if (acc->unusable && !acc->unusable->isEmpty()) return false;
    const VirtualSpaces* vs = virtual_spaces();
    StepVars* v = step->stepVars();
    auto put = [&key](long long x) { key.append(reinterpret_cast<const char*>(&x), sizeof x); };
    const placement::IndexCopy& path = placement::index_copy(placement::machine_index(state, whatfor));
    put(static_cast<long long>(path.identity));
    put(static_cast<long long>(path.changes));
    put(reinterpret_cast<intptr_t>(step->class_rec));
    // The task limits of the user, group and user per class are tested
    // only for a node whose number of machines may vary.
    bool varies = false;
    for (Node* n : nodes) varies = varies || n->minInstances() != n->maxInstances();
    if (varies) {
        put(reinterpret_cast<intptr_t>(step->user_rec));
        put(reinterpret_cast<intptr_t>(step->group_rec));
        put(reinterpret_cast<intptr_t>(step->uclass_rec));
    }
    put(step->state);
    put(step->nodeUsage);
    put(step->disk_needed);
    put(v ? v->imageSize : 0);
    put(v ? v->largePage : 0);
    put(vs->currentVirtualSpace);
    put(vs->lastInterferingVirtualSpace);
    put(vs->count);
    put(acc->master);
    put(acc->worker);
    // The overlap test reads the machines' reservation books, the time of
    // the virtual space and how long the step would run from it.
    put(reservations ? 1 : 0);
    if (reservations) {
        put(static_cast<long long>(reservation_book_changes()));
        put(current_virtual_space_time());
        put(step->expectedWallClockRemaining());
        put(step->end_time);
    }
    put(static_cast<long long>(nodes.size()));
    for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
        Node* n = nodes[i];
        if (!node_consumables(n).empty() || !node_own_consumables(n).empty()) return false;
        if ((acc->reusable[i] && !acc->reusable[i]->isEmpty()) ||
            (acc->checkHistory[i] && !acc->checkHistory[i]->isEmpty()))
            return false;
        put(n->minInstances());
        put(n->maxInstances());
        put(n->initiatorCount(0));
        BitVector* u = placement::usable(step, i);
        if (!u) return false;
        usable.push_back(u);
    }
    // The START_CLASS texts name the step.
    key += step->name.chars() ? step->name.chars() : "";
    return true;
}

}  // namespace

int Hard::schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long fabric, int whatfor) {
    dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Entered\n");
    placement::PlacingStep placing(step);
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    const char* sid = step->id().chars();
    const int bits = placement::bit_width(step);
    if (!placement::ensure_bit_maps(acc, step, count, bits)) {
        dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(%d)\n", 0);
        return -1;
    }

    acc->worker = 0;
    for (Node* n : nodes) acc->worker += n->maxInstances();
    if (step->class_rec && step->class_rec->requires_master()) {
        acc->master = 1;
        acc->worker -= 1;
    } else {
        acc->master = 0;
    }
    int nodes_to_go = count;

    BitVector all(bits, 0);
    int needed = 0;
    for (int i = 0; i < count; ++i) {
        if (BitVector* v = placement::usable(step, i)) all |= *v;
        needed += nodes[i]->minInstances();
    }
    const int available = all.count();
    if (needed > available) {
        StepScheduleResult::storeGlobalScheduleResult(709, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                      "machines", sid, available, needed);
        placement::reason("schedule_by_nodes: %s", "Not enough %s to start step %s, available = %d, needed = %d\n",
                          "machines", sid, available, needed);
        dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(%d)\n", 1);
        return -1;
    }

    cmReservation* reservation = step->getReservation();
    const bool reservations = placement::any_reservation(state());
    const bool has_prefs = count > 0 && !nodes[0]->preferences.empty();
    const bool affinity_pref = placement::affinity_as_preference(step);
    int found = 0;
    bool stop = false;

    // A walk that every machine refused is kept for the next steps of the
    // same shape, while nothing changes.
    std::string key;
    std::vector<const BitVector*> usable_maps;
    const bool keepable = !reservation && !has_prefs && !affinity_pref &&
                          walk_key(*state(), step, nodes, acc, whatfor, reservations, key, usable_maps);
    placement::KeptWalks& kept = placement::KeptWalks::of(serial());
    const placement::KeptWalks::Walk* earlier = keepable ? kept.find(key, usable_maps) : nullptr;
    if (earlier) {
        for (int i = 0; i < count; ++i) {
            if (acc->reusable[i]) *acc->reusable[i] = earlier->reusable[i];
            if (acc->checkHistory[i]) *acc->checkHistory[i] = earlier->checked[i];
        }
        if (acc->unusable && earlier->unusable) *acc->unusable = *earlier->unusable;
        placement::add_shared_reasons(earlier->reasons);
    } else {
    if (!keepable) placement::expand_shared_reasons();
    placement::MachineWalk walk(placement::machine_index(*state(), whatfor), kNodesSig);
    walk.run([&](cmMachine* m) {
        const char* mname = m->name().chars();
        const int number = m->machine_number;
        const bool mne = m->master_node_exclusive != 0;
        if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
        dprintfx(D_NEGOTIATE,
                 "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                 sid, mname, acc->master, acc->worker, m->virtual_preempt_count);
        if (whatfor != 1 && reservations && m->overlapWithReservation(step, 0)) {
            placement::reason("RES(schedule_by_nodes): %s",
                              "Step %s cannot run on machine %s because it would overlap with a reservation.\n",
                              step->name.chars(), mname);
            return true;
        }
        if (mne ? acc->master == 0 : acc->worker == 0) return true;
        placement::tell_fabric(m, fabric);

        bool placed = false;
        for (int i = 0; i < count && !placed && !stop; ++i) {
            Node* node = nodes[i];
            if (acc->run_list[i].get_count() >= node->maxInstances()) {
                dprintfx(D_NEGOTIATE, "schedule_by_nodes: runlist %d = max instance %d, skip\n",
                         acc->run_list[i].get_count(), acc->run_list[i].get_count());
                continue;
            }
            if (mne && i > 0) break;
            if (!placement::usable_for(step, i, m)) continue;
            const int state = reuse_check(step, acc, i, m);
            if (state == -2) break;
            if (state == -1) continue;
            const bool reuse = state == 1;
            if (reservation && !reservation->reservationVxPartition() && !placement::in_reservation(reservation, m)) {
                placement::reason("RES(schedule_by_nodes): %s", "Machine %s is not in reservation %s.\n", mname,
                                  reservation->reservation_id.chars());
                continue;
            }
            dprintfx(D_NEGOTIATE, "Machine %d is in [%d] bit map for step %s\n", number, i, sid);
            if (node->minInstances() != node->maxInstances() && task_limit_hit(step, acc, node)) {
                stop = true;
                break;
            }
            Machine_Allocation* allocation = placement::new_allocation(m);
            int rc = 0;
            if (whatfor == 1) {
                const int sum = acc->taskCount() + node->initiatorCount(0);
                if (sum > step->schedView().max_cluster_tasks) {
                    placement::reason("AR: Hard::schedule_by_nodes: %s",
                                      "assigned_tasks(%d) exceeded max_cluster_tasks(%d). Break.\n", sum,
                                      step->schedView().max_cluster_tasks);
                    delete allocation;
                    break;
                }
            } else {
                rc = check_resources(node, allocation, reuse);
            }
            if (rc == 0 || rc == 1) {
                dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", mname, sid);
                acc->reusable[i]->set(number);
            }
            if (rc == -2) acc->unusable->set(number);
            if (rc != 0) {
                delete allocation;
                StepScheduleResult::storeMachineTasksMet(0);
                if (rc == -2) break;
                continue;
            }
            dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", number, sid, i,
                     acc->master, acc->worker);
            bool preferred = true;
            if (has_prefs || affinity_pref) {
                if (has_prefs) {
                    string statement;
                    const int p = placement::evaluate_preferences(nodes[0]->preferences, m, step, statement);
                    if (p < 0)
                        dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid);
                    preferred = p == 1;
                    dprintfx(D_NEGOTIATE, "Step %s has preferences %s, i = %d \n", sid, statement.chars(),
                             preferred ? 1 : 0);
                }
                if (preferred && affinity_pref && allocation->pref_level < -1) {
                    dprintfx(D_NEGOTIATE,
                             "AFNT: Step %s can use this node only as a non preferred machine with pref level %d\n",
                             sid, allocation->pref_level);
                    preferred = false;
                }
            }
            if (!mne && !preferred) {
                acc->non_pref_list[i].insert_last(allocation);
                continue;
            }
            if (mne) {
                acc->run_list[i].insert_first(allocation);
                acc->master -= 1;
            } else {
                acc->run_list[i].insert_last(allocation);
                acc->incrementTaskCount(node->initiatorCount(0));
                acc->worker -= 1;
            }
            for (int j = 0; j < i; ++j) drop_machine(acc->non_pref_list[j], m);
            if (acc->run_list[i].get_count() >= node->maxInstances()) nodes_to_go -= 1;
            if (acc->master == 0 && nodes_to_go == 0) found = 1;
            placed = true;
        }
        return !found && !stop;
    });
    bool refused_everywhere = keepable && !found && !stop;
    for (int i = 0; i < count && refused_everywhere; ++i)
        refused_everywhere = acc->run_list[i].get_count() == 0 && acc->non_pref_list[i].get_count() == 0;
    if (refused_everywhere) keep_walk(kept, step, acc, count, key, usable_maps);
    }
    if (reservation) reservation->rel_ref(nullptr);

    if (!found && acc->master == 0) {
        if (!has_prefs && !affinity_pref) {
            found = minimum_nodes(step, acc) == 0 ? 1 : 0;
        } else {
            dprintfx(D_RESERVATION, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n", sid,
                     whatfor);
            found = preference_nodes(step, acc, whatfor) == 0 ? 1 : 0;
        }
    }

    if (step->mode == 4 && found == 1) {
        placement::promote_step(step, kNodesSig, 1);
        if (schedule_vexmesh(step, acc, whatfor) == -1) {
            dprintfx(D_NEGOTIATE, "VX: not enough vexmesh resources for step %s\n", sid);
            found = -1;
        } else if (acc->partition && state() && state()->vx_scheduling) {
            state()->vx_scheduling->nameNewPartition(step, acc->partition);
        }
        placement::demote_step(step, kNodesSig, 2);
    }

    if (found == 1) {
        dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(%d)\n", 2);
        return 0;
    }
    int needed_now = 0;
    for (Node* n : nodes) needed_now += n->minInstances();
    const int have = needed_now - nodes_to_go;
    StepScheduleResult::storeGlobalScheduleResult(709, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                  "machines", sid, have, needed_now);
    if (found != -1)
        placement::reason("Hard::schedule_by_nodes: %s",
                          "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid, have,
                          needed_now);
    for (int i = 0; i < count; ++i) {
        const int reusable = acc->reusable[i] ? acc->reusable[i]->count() : 0;
        dprintfx(D_NEGOTIATE, "by_nodes: Node %d has %d reusable machines, requires %d as minimal.\n", i, reusable,
                 nodes[i]->minInstances());
        if (reusable < nodes[i]->minInstances()) {
            dprintfx(D_NEGOTIATE | D_NOHEADER, "\tNo need to try next fabric.\n");
            dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(%d)\n", 3);
            return -1;
        }
    }
    dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(%d)\n", 4);
    return 1;
}

int Hard::minimum_nodes(cmStep* step, Accumulator* acc) {
    int i = 0;
    for (Node* n : placement::nodes_of(step)) {
        if (acc->run_list[i].get_count() < n->minInstances()) return -1;
        ++i;
    }
    return 0;
}

int Hard::preference_nodes(cmStep* step, Accumulator* acc, int whatfor) {
    const std::vector<Node*> nodes = placement::nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    const char* sid = step->id().chars();
    int nodes_to_go = count;
    dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid, nodes_to_go);
    auto counts = [&](int i) {
        dprintfx(D_RESERVATION,
                 "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
                 "cm_step->theNode(%d)->minInstances()=%d\n",
                 sid, i, acc->non_pref_list[i].get_count(), i, acc->run_list[i].get_count(), i,
                 nodes[i]->minInstances());
    };
    for (int i = 0; i < count; ++i) {
        counts(i);
        while (acc->run_list[i].get_count() < nodes[i]->minInstances() && acc->non_pref_list[i].get_count() > 0)
            take_held(acc, nodes, i);
        if (acc->run_list[i].get_count() >= nodes[i]->minInstances()) nodes_to_go -= 1;
        dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid, nodes_to_go);
    }
    if (nodes_to_go != 0) return -1;
    for (int i = 0; i < count; ++i) {
        counts(i);
        while (acc->run_list[i].get_count() < nodes[i]->maxInstances() && acc->non_pref_list[i].get_count() > 0) {
            if (whatfor == 1 && acc->taskCount() + nodes[i]->initiatorCount(0) > step->schedView().max_cluster_tasks) {
                dprintfx(D_NEGOTIATE | D_RESERVATION,
                         "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks(%d).\n",
                         acc->taskCount() + nodes[i]->initiatorCount(0), step->schedView().max_cluster_tasks);
                break;
            }
            take_held(acc, nodes, i);
        }
    }
    return 0;
}
