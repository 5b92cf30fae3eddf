/*
 * Chooses, starts and releases the torus partitions that steps run on. At the start of a pass the
 * machine, partitions and jobs are reloaded, failed boots are sent back, and the present virtual
 * space is rebuilt without the partitions still being freed. A placement then tries a kept
 * partition, a named one, or a search by size or shape, which narrows from sizes to shapes to
 * wirings and compares the candidates by reuse weight. Candidates travel as counted references,
 * and the search runs under the machine lock and then the registry lock. Dispatch writes and boots
 * the chosen partition, and the end of a step keeps or frees it.
 */
#include "torus/VxScheduling.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>

#include "log/Debug.h"
#include "thread/LockTrace.h"
#include "model/cmJob.h"
#include "model/cmReservation.h"
#include "model/cmStep.h"
#include "state/Outbound.h"
#include "state/cmState.h"
#include "torus/cmVxManager.h"
#include "torus/cmVxPartitionManager.h"
#include "util/VirtualSpaces.h"

namespace {

const char* const kScheduleSig = "int Hard::schedule_vexmesh(cmStep*, Accumulator*, int)";
const char* const kPassSig = "void Hard::initializeVexmeshResources()";

StepVars* vars_of(cmStep* step) { return step ? step->stepVars() : nullptr; }

// A step without variables is treated as asking for a mesh, so callers need no null test of their
// own.
vx_connection_t connection_of(cmStep* step) {
    StepVars* v = vars_of(step);
    return v ? vx_connection_t(v->vxConnection) : VX_MESH;
}

string owner_of(cmStep* step) {
    Job* j = step ? step->job() : nullptr;
    return j ? j->owner : string("");
}

const char* sid(cmStep* step) { return step ? step->id().chars() : ""; }

// Whether the step, started at the time of the current virtual space and
// running for its expected remaining wall-clock time, meets the window
// [from, to).  A step without a wall-clock limit runs on past any window
// that has not ended.
bool overlaps_time_region(cmStep* step, long from, long to) {
    VirtualSpaces* vs = virtual_spaces();
    // Kept in 64 bits so that adding the run time below cannot overflow a 32-bit time.
    const long long start = vs->time_at(vs->currentVirtualSpace);
    const int32_t run = step->expectedWallClockRemaining();
    // With a start of 1000 and a run of 600, the window [1500, 2000) meets the step since 1500 <
    // 1600, while [1600, 2000) does not. A window that ends at exactly 1000 is over before the
    // step begins.
    if (to <= start) return false;
    if (run <= 0) return true;
    return from < start + run;
}

// The reservations whose torus components the step must keep off over its
// expected run, each with a reference.  In reservation mode (whatfor 1)
// every reservation counts whatever its state; otherwise the shared,
// cancelled and complete ones do not.  The step's own never counts.
std::vector<cmReservation*> interfering_reservations(cmState* state, cmStep* step, int whatfor) {
    static const char* const fn = "int Hard::schedule_vexmesh(cmStep*, Accumulator*, int)";
    std::vector<cmReservation*> found;
    if (!state) return found;
    // The scan callback captures nothing, so what it needs travels through the untyped argument in
    // this struct. It lives on the stack, which is enough because the scan ends before the
    // function returns.
    struct Walk {
        cmStep* step;
        int whatfor;
        std::vector<cmReservation*>* found;
    } walk{step, whatfor, &found};
    BTreeManager<cmReservation, string>& index = state->global_reservation_path;
    read_lock(index.lock(), fn, "global_reservation_path.lock");
    index.do_scan(
        [](cmReservation* r, void* v, void*) {
            Walk* w = static_cast<Walk*>(v);
            if (w->whatfor != 1 && (r->state == Reservation::ACTIVE_SHARED || r->state == Reservation::CANCEL ||
                                    r->state == Reservation::COMPLETE))
                return;
            if (r->reservation_id == w->step->extrasView().reservation_id) return;
            // The window runs from the setup time, not the start time, to the end of the duration.
            // Setup at 900, start at 1000 and a duration of 500 give [900, 1500), so a step that
            // would run into the setup period interferes as well.
            const long end = static_cast<long>(r->startTime) + r->duration;
            if (!overlaps_time_region(w->step, r->setupTime, end)) return;
            dprintfx(D_RESERVATION, "RES: Adding interfering reservation %s start time %d end time %d.\n",
                     r->reservation_id.chars(), r->setupTime, static_cast<int>(end));
            // Taken while the index lock is held, so the reservation stays alive after the lock is
            // released. schedule_vexmesh gives each reference back once the placement is over.
            r->get_ref(fn);
            w->found->push_back(r);
        },
        &walk, nullptr);
    release_lock(index.lock(), fn, "global_reservation_path.lock");
    return found;
}

}  // namespace

cmVxScheduling::cmVxScheduling(cmState* state, cmVxManager* manager, cmVxMachine* machine,
                               cmVxPartitionManager* registry)
    : state_(state), manager_(manager), machine_(machine), registry_(registry) {}

// Adds one formatted text to the list of the placement in progress. Outside a placement reasons_
// is null and the text is dropped. If the machine writes to the same list, the text goes through
// its addReason; otherwise a text already in the list is not added again.
void cmVxScheduling::reason(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const string text = string::vformat(format, ap);
    va_end(ap);
    if (!reasons_) return;
    if (machine_ && machine_->schedulingReasons == reasons_) {
        machine_->addReason(text);
        return;
    }
    if (std::find(reasons_->begin(), reasons_->end(), text) == reasons_->end()) reasons_->push_back(text);
}

// Makes acc hold p with a reference of its own and drops the one it held before. The new reference
// is taken first, so that putting the partition acc already holds cannot free it in between. A
// null p just empties acc.
void cmVxScheduling::put(cmVxPartition*& acc, cmVxPartition* p) {
    if (p) p->get_ref(nullptr);
    if (acc) acc->rel_ref(nullptr);
    acc = p;
}

// Counts the BPs that a whole box could use, once per placement; -1 means not counted yet. Class,
// requirements and membership of a reservation are not looked at, so the number is an upper bound:
// it can prove that a box does not fit, but not that it does.
int cmVxScheduling::freeBPs() {
    if (freeBPs_ >= 0) return freeBPs_;
    int n = 0;
    const int count = machine_->bpCount();
    for (int i = 0; machine_->BPs && i < count; ++i) {
        const cmVxBP* b = machine_->BPs[i];
        if (b && !b->drained && b->state == VX_BP_UP && !b->excluded && !b->partlyExcluded &&
            b->exclusive.getVirtual() == 0 && b->stepsRunning.getVirtual() == 0)
            ++n;
    }
    // The count holds only for the exclusions and levels of this placement, which is why
    // schedule_vexmesh sets it back to -1 each time.
    freeBPs_ = n;
    return n;
}

// Builds the text under which a failed search is remembered. Two requests with the same key get
// the same answer as long as the machine's level epoch has not moved, so a new input that changes
// the outcome of the search has to be added here too. The step must have its variables.
std::string cmVxScheduling::refusalKey(cmStep* step, int whatfor) const {
    StepVars* v = vars_of(step);
    const VirtualSpaces* vs = virtual_spaces();
    // The fields are parted by bars so that neighbouring numbers cannot run together: without
    // them, 1 followed by 28 would read the same as 12 followed by 8. Only the rotate bit of the
    // flags is used, so steps that differ in other flags still share an entry.
    std::string key = std::to_string(whatfor) + "|" + std::to_string(vs->currentVirtualSpace) + "|" +
                      std::to_string(vs->lastInterferingVirtualSpace) + "|" + std::to_string(v->vxSize) + "|" +
                      std::to_string(v->vxShape.x) + "x" + std::to_string(v->vxShape.y) + "x" +
                      std::to_string(v->vxShape.z) + "|" + std::to_string(v->flags & StepVars::vx_rotate) + "|" +
                      std::to_string(v->vxConnection) + "|" + std::to_string(v->vxNodeMode) + "|" +
                      (step->extrasView().reservation_id.length() > 0 ? "R" : "-") + (step->class_rec ? "C" : "-") +
                      "|" + std::to_string(minPartitionSize.load()) + (partitionBoot ? "B" : "-") + "|";
    // The window's spaces by their storage slots and times: a space made
    // again in a slot is another space.
    key += std::to_string(vs->count.load()) + "|";
    for (int space = vs->currentVirtualSpace; space <= vs->lastInterferingVirtualSpace; ++space)
        key += std::to_string(vs->slot(space)) + "@" + std::to_string(vs->time_at(space)) + ",";
    key += "|";
    // The requirements are free text and could contain the separators, so they go last, where
    // nothing after them can be misread.
    key.append(v->vxRequirements.chars(), v->vxRequirements.length());
    return key;
}

// ---- the inventory trace ----

namespace {

// An amount as its real value and its value in each virtual space,
// comma-separated.
string amount_text(const VxLevel& a) {
    // An amount of 1 that is held in the first of two spaces and free in the second prints as
    // "1,1,0".
    string text = string::format("%d", a.getReal());
    const int spaces = virtual_spaces()->count;
    for (int v = 0; v < spaces; ++v) text += string::format(",%d", a.getVirtual(v));
    return text;
}

}  // namespace

// Writes the state of partitions, BPs, switches and wires to the log. It takes no lock itself and
// changes nothing.
void cmVxScheduling::printVexmeshInventory() {
    if (!machine_) {
        dprintfx(D_ALWAYS, "VX: inventory ERROR: cm::thecm->vxMachine() is NULL!\n");
        return;
    }
    if (machine_->registryPartitions)
        for (cmVxPartition* p : *machine_->registryPartitions)
            dprintfx(D_ALWAYS, "QW: VX: PT=%s(%s) ex=%s QW's=%s reusable=%s shape=%dx%dx%d sz=%d conn=%s\n",
                     p->id.chars(), enum_to_string(p->state), amount_text(p->exclusive).chars(),
                     p->createdByUs ? "T" : "F", cmVxPartitionManager::isReusable(p) ? "T" : "F", p->shape.x,
                     p->shape.y, p->shape.z, p->size, enum_to_string(p->connection));
    // The model keeps no SDB flag: every BP and node card prints "N" and
    // no detail lines follow.
    machine_->bpList.each([](VxBP* vb) {
        cmVxBP* b = static_cast<cmVxBP*>(vb);
        dprintfx(D_ALWAYS, "QW: VX: BP=%s(%s%s) SDB=%s ex=%s ru=%s PT=%s(%s)\n", b->id.chars(), enum_to_string(b->state),
                 b->drained ? "; drained" : "", "N", amount_text(b->exclusive).chars(),
                 amount_text(b->stepsRunning).chars(), b->currentPartition.chars(),
                 enum_to_string(b->currentPartitionState));
    });
    machine_->switchList.each([](VxSwitch* sw) {
        // State 0 switches are left out together with their connections.
        if (sw->state == 0) return;
        dprintfx(D_ALWAYS, "QW: VX: Switch id=%s bp_id=%s state=%s dim=%s\n", sw->id.chars(), sw->bpId.chars(),
                 enum_to_string(sw->state), enum_to_string(sw->dimension));
        sw->connections.each([](VxPortConnection* c) {
            dprintfx(D_SANDBOX, "VX: inventory,    conn fromPort=%s toPort=%s partId=%s partState=%s\n",
                     enum_to_string(c->fromPort).chars(), enum_to_string(c->toPort).chars(), c->partition.chars(),
                     enum_to_string(c->partitionState));
        });
    });
    machine_->wireList.each([](VxWire* vw) {
        cmVxWire* w = static_cast<cmVxWire*>(vw);
        // A wire is printed as soon as its state, its partition's state, its real use or its use
        // in space 0 is not zero. Skipping the rest keeps idle cables from filling the log.
        if (w->state == 0 && w->currentPartitionState == 0 && w->exclusive.getReal() == 0 &&
            w->exclusive.getVirtual(0) == 0)
            return;
        dprintfx(D_ALWAYS, "QW: VX: WIRE=%s(%s) ex=%s PT=%s(%s)\n", w->id.chars(), enum_to_string(w->state),
                 amount_text(w->exclusive).chars(), w->currentPartition.chars(),
                 enum_to_string(w->currentPartitionState));
    });
}

// ---- the start of a pass ----

void cmVxScheduling::initializeVexmeshResources() {
    // The order of the steps below matters. Machine data is loaded before the partitions, the
    // partitions are matched to steps before space 0 is rebuilt, and the weights are set before
    // the kept partitions give back their components.
    if (!manager_ || !machine_ || !registry_) {
        dprintfx(D_ALWAYS, "VX: ERROR - Vexmesh is enabled but not configured properly.\n");
        return;
    }
    write_lock(machine_->lock, kPassSig, "vx_machine.lock");
    const int rc = manager_->loadResources(machine_, 1);
    release_lock(machine_->lock, kPassSig, "vx_machine.lock");
    // A failed load ends the pass setup here, before steps, partitions or virtual levels are
    // touched and before a step reference is taken.
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR on loading Vexmesh resources (code=%d)\n", rc);
        return;
    }
    write_lock(machine_->lock, kPassSig, "vx_machine.lock");
    // The drain file is read after the load, so the drain marks are set on the BPs as they were
    // just loaded.
    manager_->readBPDrainFile(machine_);
    manager_->cleanPartitionData(machine_);
    release_lock(machine_->lock, kPassSig, "vx_machine.lock");

    // The torus steps, whatever their state.
    std::vector<cmStep*> steps;
    Vector<string> ids;
    Vector<int> jobIds, jobStates;
    if (state_) {
        read_lock(state_->global_steppath.lock(), kPassSig, "global_steppath");
        state_->global_steppath.do_scan(
            [](cmStep* s, void* v, void*) {
                if (s->mode == 4) {
                    // Each step is referenced during the scan because the list is used long after
                    // the queue's lock is gone. The references are given back on the last line of
                    // this method.
                    s->get_ref(kPassSig);
                    static_cast<std::vector<cmStep*>*>(v)->push_back(s);
                }
            },
            &steps, nullptr);
        release_lock(state_->global_steppath.lock(), kPassSig, "global_steppath");
    }
    // Three lists in step with steps: entry i of each belongs to steps[i]. They start with job id
    // -1, which still means "no job" if loadJobs leaves the entry alone.
    for (cmStep* s : steps) {
        ids.insert(s->id());
        jobIds.insert(-1);
        jobStates.insert(0);
    }
    // The machine lock is taken before the registry lock, as in schedule_vexmesh. Keep this order
    // in new code, or two threads can wait for each other.
    read_lock(machine_->lock, kPassSig, "vx_machine.lock");
    write_lock(registry_->lock, kPassSig, "vx_part_manager.lock");
    registry_->loadPartitions();
    release_lock(registry_->lock, kPassSig, "vx_part_manager.lock");
    release_lock(machine_->lock, kPassSig, "vx_machine.lock");
    // Taken only after the registry lock is released, because the manager's lock comes before the
    // registry's when both are needed.
    write_lock(manager_->lock, kPassSig, "vx_manager.lock");
    manager_->loadJobs(ids, jobIds, jobStates);
    release_lock(manager_->lock, kPassSig, "vx_manager.lock");

    std::vector<cmStep*> failedBoots;
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        write_lock(registry_->lock, kPassSig, "vx_part_manager.lock");
        // Read under the registry lock, which is taken and released once per step, so that other
        // users of the registry can get in between steps.
        cmVxPartition* held = static_cast<cmVxPartition*>(s->schedView().torus_partition);
        // A partition in the database is found again in the registry; one
        // the scheduler composed and has not written yet stays.
        if (held && held->inDatabase) {
            s->vxPartition(nullptr);
            held = nullptr;
        }
        // Only these states tie a step to its partition by name. A step in any other state may
        // still carry the name from an earlier start, and that must not bind it again.
        const bool running = s->state == Step::RUNNING || s->state == Step::STARTING ||
                             s->state == Step::PENDING || s->state == Step::PREEMPTED ||
                             s->state == Step::RESUME_PENDING || s->state == Step::PREEMPT_PENDING;
        const string& assigned = s->startTextsView().vxPartitionName;
        if (!held && assigned.length() > 0 && running) {
            cmVxPartition* p = registry_->findPartition(assigned);
            dprintfx(D_FULLDEBUG, "VX: step's assigned partition id = %s; it is %sin the cmVxPartitionManager\n",
                     assigned.chars(), p ? "" : "not ");
            // Not in the registry: an entry is asked for by name and loaded from the database. If
            // that load fails, the step is left without a partition for this pass.
            if (!p) {
                p = registry_->getPartition(assigned);
                if (p->loadResources() != 0) {
                    dprintfx(D_FULLDEBUG, "VX: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n",
                             kPassSig, sid(s), assigned.chars());
                    p = nullptr;
                }
            }
            if (!p) {
                dprintfx(D_FULLDEBUG, "VX: partition %s was not found in database.\n", assigned.chars());
            } else {
                // The link is set in both directions. schedule_vexmesh_by_partition reads the
                // partition's side: a control system job on a partition with no step counts as an
                // external job.
                s->vxPartition(p);
                p->step = s;
                dprintfx(D_FULLDEBUG, "VX: step %s assigned to partition %s\n", sid(s), p->id.chars());
                // A boot of ours that the control system failed after the
                // step was started on it: the step cannot run there.
                if (p->createdByUs && p->state == VX_PARTITION_ERROR &&
                    (s->state == Step::RUNNING || s->state == Step::STARTING || s->state == Step::PENDING)) {
                    dprintfx(D_ALWAYS,
                             "VX: ERROR - the boot of partition %s failed. Step %s is vacated and the partition "
                             "freed\n",
                             p->id.chars(), sid(s));
                    freeFailedPartition(p);
                    // Only noted here, as the registry lock is held. The step is taken off its
                    // queue and vacated after this loop, when the lock is free.
                    failedBoots.push_back(s);
                }
            }
        }
        release_lock(registry_->lock, kPassSig, "vx_part_manager.lock");
        // What the job query shows of the step's partition and job.
        s->contextLock();
        const int32_t job_id = jobIds[static_cast<int>(i)];
        // Texts are written if there is a job to show or if the step already has texts that must
        // be brought up to date. Otherwise a step without a job is left as it is.
        if (job_id != -1 || s->startTextsMade()) {
            Step::StartTexts& t = s->startTexts();
            t.vxJobId = job_id;
            // The state is meaningful only with a job, so -1 stands beside a negative job id.
            t.vxJobState = job_id >= 0 ? jobStates[static_cast<int>(i)] : -1;
        }
        s->vxAllocation(static_cast<cmVxPartition*>(s->schedView().torus_partition));
        const string& failure = s->sched().vx_dispatch_error;
        // An empty failure is written too once texts exist, so that the message of an earlier
        // dispatch does not stay on show.
        if (failure.length() > 0 || s->startTextsMade()) s->startTexts().vxErrorText = failure;
        s->contextUnLock();
    }

    // The steps whose partition failed to boot go back to be started on
    // another one.
    for (cmStep* s : failedBoots) {
        s->contextLock();
        s->sched().vx_dispatch_error = string("Partition boot failed. Step vacated.\n");
        s->contextUnLock();
        // The step leaves the queue before its state changes and returns afterwards, so it is not
        // sitting in the queue while the state it is filed by is altered.
        if (state_) state_->dequeue_step(s);
        s->change_state(Step::VACATE_PENDING);
        if (state_) state_->enqueue_step(s);
        (state_ ? state_->outbound() : outbound()).terminate(s, string("Vexmesh partition boot failed"), 1);
        // Asks for another cycle, so the vacated step does not have to wait for some other event
        // to be looked at.
        if (state_) state_->request_cycle(CycleRequest::mark);
    }

    write_lock(machine_->lock, kPassSig, "vx_machine.lock");
    registry_->setupPartitionData(manager_);
    registry_->reinitTerminatingAndAvailablePartitions();
    release_lock(machine_->lock, kPassSig, "vx_machine.lock");

    // Without partitionBoot no partition is kept for later steps, so each reusable one found is
    // freed. It goes on the terminating list because its parts are not available until the control
    // system has finished.
    if (!partitionBoot) {
        std::vector<cmVxPartition*> reusable;
        registry_->getReusablePartitions(reusable);
        for (cmVxPartition* p : reusable) {
            p->destroyPartition();
            registry_->addTerminatingAndAvailablePartition(p->id);
        }
    }

    // The steps whose start waits for the kept partitions they break up:
    // those partitions are freed now.
    std::vector<cmVxPartition*> busy;
    std::vector<cmStep*> starting;
    for (cmStep* s : steps) {
        // Only steps in the middle of a start that already have a partition: their partition is
        // chosen, but kept ones that overlap it may still have to go.
        if (!s->starting || !s->schedView().torus_partition) continue;
        starting.push_back(s);
        for (const string& id : s->sched().interfering_partitions) {
            read_lock(registry_->lock, kPassSig, "vx_part_manager.lock");
            cmVxPartition* p = registry_->findPartition(id);
            release_lock(registry_->lock, kPassSig, "vx_part_manager.lock");
            if (!p) continue;
            // Only a READY partition is told to go. One in another state is not destroyed a second
            // time but still counts as busy below until it is FREE.
            if (p->state == VX_PARTITION_READY) {
                p->destroyPartition();
                registry_->addTerminatingAndAvailablePartition(p->id);
            }
            // The find keeps the list free of duplicates. Two starting steps may name the same
            // partition, and counting it twice would subtract its components twice from space 0.
            if (p->state != VX_PARTITION_FREE && std::find(busy.begin(), busy.end(), p) == busy.end())
                busy.push_back(p);
        }
    }
    // The partitions being freed stay out of V0 until the control system
    // reports them free; the kept ones get the weight of a busy one.
    for (const string& id : registry_->terminatingAndAvailablePartitions)
        if (cmVxPartition* p = registry_->findPartition(id))
            if (std::find(busy.begin(), busy.end(), p) == busy.end()) busy.push_back(p);
    for (cmVxPartition* p : busy) {
        // Weight 1 lies below the 2 that preschedule gives to an unclaimed kept partition, so the
        // ones being freed rank under all kept ones.
        p->reuseWeight = 1;
        p->update_reuse_weights();
    }
    // Space 0 is set up afresh and the requirements are emptied before anything is added. The busy
    // partitions are then summed up and taken off in one go.
    machine_->initializeVirtualResourcesFromVirtualSpace(0);
    machine_->initializeRequirementsOnResources(nullptr);
    for (cmVxPartition* p : busy) {
        // A partition that has become FREE since it was listed holds nothing, so its components
        // stay available.
        if (p->state == VX_PARTITION_FREE) continue;
        machine_->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_NEGOTIATE, "VX: +V0..0(vx_part=%s)\n", p->id.chars());
    }
    machine_->decreaseVirtualResourcesByRequirements(nullptr);
    // The partitions of the starting steps are theirs in V0 already.
    machine_->initializeRequirementsOnResources(nullptr);
    for (cmStep* s : starting) {
        machine_->increaseRequirementsOnResourcesBy(s->schedView().torus_partition ? static_cast<VxPartition*>(s->schedView().torus_partition)
                                                                       : nullptr);
        dprintfx(D_NEGOTIATE, "VX: -V0..0(step=%s,vx_part=%s)\n", sid(s),
                 static_cast<VxPartition*>(s->schedView().torus_partition)->id.chars());
    }
    if (!starting.empty()) machine_->decreaseVirtualResourcesByRequirements(nullptr);

    // The kept partitions weighed by the idle torus steps that would take
    // them, and their components given back for the pass.
    preschedule(state_ ? &state_->globalwaitpath : nullptr);
    write_lock(machine_->lock, kPassSig, "vx_machine.lock");
    registry_->increaseVirtualByReusablePartitions();
    release_lock(machine_->lock, kPassSig, "vx_machine.lock");
    if (dprintf_flag_is_set(D_NEGOTIATE)) printVexmeshInventory();
    for (cmStep* s : steps) s->rel_ref(kPassSig);
}

// ---- placement ----

int cmVxScheduling::schedule_vexmesh(cmStep* step, VxPartition*& partition, std::vector<string>& reasons,
                                     int whatfor) {
    // Finds a partition for the step in the virtual window set by the caller. On 0 the partition
    // argument holds the choice with one reference and whatever it held before is released; on -1
    // it is untouched and the reasons say why. A whatfor of 1 means the placement is for a
    // reservation, which turns off the use of kept partitions and the refusal of steps outside a
    // reservation.
    StepVars* v = vars_of(step);
    if (!machine_ || !registry_ || !v) {
        // reason() writes only while reasons_ is set, so it is set just for this one text and
        // cleared again before returning.
        reasons_ = &reasons;
        reason("No resource available. Vexmesh is configured but not active.\n");
        reasons_ = nullptr;
        return -1;
    }
    const char* id = sid(step);
    const vx_connection_t conn = connection_of(step);
    const bool rotate = (v->flags & StepVars::vx_rotate) != 0;
    dprintfx(D_FULLDEBUG, "VX: schedule_vexmesh(%s) step requests the following:\n", id);
    dprintfx(D_FULLDEBUG, "VX:    - Partition : \"%s\"\n", v->vxPartition.chars());
    dprintfx(D_FULLDEBUG, "VX:    - Size      : %d compute nodes\n", v->vxSize);
    dprintfx(D_FULLDEBUG, "VX:    - Shape     : %dx%dx%d BPs\n", v->vxShape.x, v->vxShape.y, v->vxShape.z);
    dprintfx(D_FULLDEBUG, "VX:    - Connection: %s\n", enum_to_string(conn));
    dprintfx(D_FULLDEBUG, "VX:    - Rotate    : %s\n", rotate ? "TRUE" : "FALSE");
    dprintfx(D_FULLDEBUG, "VX:    - Req       : %s\n", v->vxRequirements.chars());

    // Collected before the machine lock is taken, so the reservation index lock is not nested
    // inside it.
    std::vector<cmReservation*> interfering = interfering_reservations(state_, step, whatfor);
    write_lock(machine_->lock, kScheduleSig, "vx_machine.lock");
    // The control system's job on a named partition, read before the
    // registry's lock (the manager's lock comes first).
    string namedJob;
    if (v->vxPartition.length() > 0 && manager_) {
        read_lock(manager_->lock, kScheduleSig, "cmVxManager.lock");
        namedJob = manager_->partitionToJob(v->vxPartition);
        release_lock(manager_->lock, kScheduleSig, "cmVxManager.lock");
    }
    write_lock(registry_->lock, kScheduleSig, "vx_part_manager.lock");
    reasons_ = &reasons;
    // The machine's own list is remembered and put back at the end, so a caller that had set one
    // finds it unchanged.
    std::vector<string>* machineReasons = machine_->schedulingReasons;
    machine_->setSchedulingReasons(&reasons);
    // Marks the components of these reservations as excluded. It has to precede the first
    // freeBPs() count and each solution test, and it is undone before the locks are released.
    for (cmReservation* r : interfering) machine_->addReservationToExcludeResources(r);

    int result = -1;
    cmVxPartition* acc = nullptr;
    cmVxPartition* setAside = nullptr;
    freeBPs_ = -1;
    const std::string key = refusalKey(step, whatfor);
    // Marks where this placement's reasons begin, so that texts the caller already had in the list
    // are not stored with the refusal.
    const size_t reasonsBefore = reasons.size();
    const Refusal* cachedRefusal = nullptr;
    {
        auto at = refusals_.find(key);
        // An entry counts only if the machine's levels have not moved since it was written. A
        // stale one is ignored here and overwritten if the new search fails too.
        if (at != refusals_.end() && at->second.epoch == machine_->levelEpoch) cachedRefusal = &at->second;
    }
    bool searched = false;
    if (partitionBoot && whatfor != 1) {
        // The list describes the partition chosen last time. It is cleared first, so that a failed
        // placement does not leave names behind for dispatch to remove.
        step->sched().interfering_partitions.clear();
        // A kept partition can serve only a start in the present space, and only a step that did
        // not name a partition itself.
        if (virtual_spaces()->currentVirtualSpace == 0 && v->vxPartition.length() == 0) {
            if (schedule_vexmesh_by_reusable_partition(step, acc) == 0) result = 0;
            // The step would rather have a torus, but only a mesh was kept. Above 128 c-nodes a
            // torus may still be found, so the mesh is held back and the search goes on. At 128 or
            // less the mesh is taken at once, since small partitions cannot be a torus.
            if (result == 0 && conn == VX_PREFER_TORUS && acc->size > 128 && acc->connection == VX_MESH) {
                setAside = acc;  // the Accumulator's reference becomes the set-aside hold
                acc = nullptr;
                result = -1;
            }
        }
    }
    if (result != 0) {
        if (v->vxPartition.length() > 0) {
            dprintfx(D_FULLDEBUG, "VX: Scheduling vexmesh step %s by Partition = \"%s\"\n", id, v->vxPartition.chars());
            // The entry is asked for by name and need not be known yet. If it is neither in the
            // database nor loadable, result stays -1 and the reason names it.
            cmVxPartition* p = registry_->getPartition(v->vxPartition);
            if (p->inDatabase) {
                dprintfx(D_FULLDEBUG, "VX: Partition \"%s\" is found in cmVxPartitionManager.\n", v->vxPartition.chars());
            } else if (p->loadResources() == 0) {
                dprintfx(D_FULLDEBUG, "VX: Partition \"%s\" successfully loaded from database.\n", v->vxPartition.chars());
            } else {
                dprintfx(D_ALWAYS, "VX: ERROR in %s: step %s requests partition %s but it is not found.\n", kScheduleSig,
                         id, v->vxPartition.chars());
                reason("Requested partition %s not in Orvium\n", v->vxPartition.chars());
            }
            // The job read earlier under the manager's lock is filled in only where the partition
            // has none of its own.
            if (p->inDatabase && p->bridgeJob.length() == 0) p->bridgeJob = namedJob;
            if (p->inDatabase) result = schedule_vexmesh_by_partition(step, acc, p, whatfor);
        } else if ((v->vxSize > 0 || v->vxShape.x > 0) && cachedRefusal) {
            // Refused before at these levels: the same reasons again.
            for (const string& r : cachedRefusal->reasons) reason("%s", r.chars());
            dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh: step %s refused as a like request was at these levels\n", id);
        } else if (v->vxSize > 0) {
            dprintfx(D_FULLDEBUG, "VX: Scheduling vexmesh step %s by size = %d c-nodes\n", id, v->vxSize);
            result = schedule_vexmesh_by_size(step, acc, whatfor);
            searched = true;
        } else if (v->vxShape.x > 0) {
            dprintfx(D_FULLDEBUG, "VX: Scheduling vexmesh step %s by shape = %dx%dx%d BPs, rotate = %s\n", id,
                     v->vxShape.x, v->vxShape.y, v->vxShape.z, rotate ? "YES" : "NO");
            std::vector<VxSize> shapes;
            const VxSize asked(v->vxShape.x, v->vxShape.y, v->vxShape.z);
            if (rotate) {
                // A request for 1x2x4 with rotation can thus also be met by a turned box such as
                // 4x2x1, if the machine accepts that shape. The sort puts the preferred
                // orientations first, which matters because an earlier shape can end the search.
                machine_->addValidRotationsOf(asked, shapes);
                machine_->sortShapesByRotationPreference(shapes);
            } else {
                shapes.push_back(asked);
            }
            result = schedule_vexmesh_by_shapes(step, shapes, acc, whatfor);
            searched = true;
        } else {
            dprintfx(D_ALWAYS, "VX: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                     kScheduleSig, id);
            reason("Job did not request partition/size/shape\n");
            result = -1;
        }
    }
    if (conn == VX_PREFER_TORUS && setAside) {
        // The mesh held back is used when the search found nothing or only another mesh, as
        // reusing it avoids a new boot. If a torus was found, the held reference is dropped
        // instead.
        if (result == -1 || (result == 0 && acc && acc->connection == VX_MESH)) {
            dprintfx(D_FULLDEBUG, "VX: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n",
                     id, setAside->id.chars());
            if (acc) acc->rel_ref(nullptr);
            acc = setAside;
            result = 0;
        } else {
            setAside->rel_ref(nullptr);
        }
    }
    // Only a real search that failed is remembered. Named partitions and replayed refusals leave
    // searched false, and a step rescued by the held mesh has result 0 by now.
    if (searched && result != 0) {
        Refusal& r = refusals_[key];
        r.epoch = machine_->levelEpoch;
        // The min keeps the start of the range inside the list should it have become shorter than
        // it was before the search.
        r.reasons.assign(reasons.begin() + std::min(reasonsBefore, reasons.size()), reasons.end());
    }
    // The kept partitions a new one breaks up, freed and removed at the
    // step's dispatch.
    if (result == 0 && acc && !acc->inDatabase && partitionBoot && whatfor != 1)
        acc->get_interfering_partitions(step->sched().interfering_partitions);
    // Removes the marks set for this step while both locks are still held. Left in place they
    // would refuse components to the next step, which may not run into those reservations at all.
    if (!interfering.empty()) machine_->initializeReservationExcludeResources();
    machine_->setSchedulingReasons(machineReasons);
    reasons_ = nullptr;
    release_lock(registry_->lock, kScheduleSig, "vx_part_manager.lock");
    release_lock(machine_->lock, kScheduleSig, "vx_machine.lock");
    for (cmReservation* r : interfering) r->rel_ref(kScheduleSig);

    if (result == 0 && acc) {
        // The old partition is released before the pointer is overwritten. No new reference is
        // taken, because the one acc holds moves to the caller.
        if (partition) partition->rel_ref(nullptr);
        partition = acc;  // the reference taken for acc passes to the caller
        return 0;
    }
    if (acc) acc->rel_ref(nullptr);
    return -1;
}

int cmVxScheduling::schedule_for_reservation(cmStep* step, VxPartition* saved, VxPartition*& partition,
                                             std::vector<string>& reasons) {
    // Places a step on behalf of a reservation. If the reservation has a saved partition and the
    // step names one, the saved one is put into the registry under that name for the length of the
    // test. Returns 0 with the partition, -1 when there is no placement and -2 when the saved
    // partition cannot be rebuilt.
    static const char* const fn = "VxPartition* selectVexmeshResourcesForReservation(cmStep*, int, int, cmReservation*, RESPrio)";
    StepVars* v = vars_of(step);
    if (!machine_ || !registry_ || !v) return -1;
    const string name = v->vxPartition;
    const bool temporary = saved && name.length() > 0;
    if (temporary) {
        write_lock(machine_->lock, fn, "vx_machine.lock");
        write_lock(registry_->lock, fn, "vx_part_manager.lock");
        cmVxPartition* p = registry_->getPartition(name);
        const bool rebuilt = p->initializeFromVxPartition(saved);
        if (rebuilt) {
            // The reservation's own partition under its name: a free
            // partition of the control system that nobody runs on, tested
            // through its components.
            p->id = name;
            // With inDatabase set, schedule_vexmesh uses the entry as it stands and does not try
            // to load it. With createdByUs cleared, it is not refused as a reusable partition that
            // may not be named.
            p->inDatabase = true;
            p->createdByUs = false;
            p->bridgeJob = "";
            p->state = VX_PARTITION_FREE;
        } else {
            dprintfx(D_RESERVATION,
                     "RES: selectVexmeshResourcesForReservation: unable to initialize partition from existing "
                     "reservation\n");
            // getPartition was asked for this name above, so the half-built entry is removed again
            // before the failure is reported.
            registry_->removePartition(name);
        }
        release_lock(registry_->lock, fn, "vx_part_manager.lock");
        release_lock(machine_->lock, fn, "vx_machine.lock");
        if (!rebuilt) return -2;
    }
    // Called with both locks free, since the method takes the same two itself.
    const int result = schedule_vexmesh(step, partition, reasons, 1);
    if (temporary) {
        write_lock(machine_->lock, fn, "vx_machine.lock");
        write_lock(registry_->lock, fn, "vx_part_manager.lock");
        // Removed whether or not the placement worked, so that the name does not go on standing
        // for a partition built from a reservation. The result stays usable through the reference
        // that partition holds.
        registry_->removePartition(name);
        release_lock(registry_->lock, fn, "vx_part_manager.lock");
        release_lock(machine_->lock, fn, "vx_machine.lock");
    }
    if (result != 0 || !partition) return -1;
    // A small partition carries the name of its first I/O node.
    cmVxPartition* chosen = dynamic_cast<cmVxPartition*>(partition);
    // A newly composed partition still has an empty id and is passed over, so this affects named
    // partitions only.
    if (chosen && chosen->id.length() > 0 && chosen->size < 32 && !chosen->ioNodes.empty()) {
        // Slot 0 can be assigned only if it exists, so an empty list gets its first entry and a
        // filled one has it replaced.
        if (chosen->ioNodeIds.size() == 0) chosen->ioNodeIds.insert(chosen->ioNodes.front()->id);
        else chosen->ioNodeIds[0] = chosen->ioNodes.front()->id;
    }
    return 0;
}

// Tells whether a kept partition matches the step's request, with 0 for yes and -1 for no. It
// compares connection, drain state and size or shape, but not whether the partition is free in the
// window: preschedule wants the match alone, and schedule_vexmesh_by_reusable_partition tests the
// use separately.
int cmVxScheduling::check_vexmesh_reusable_partition(cmStep* step, cmVxPartition* p) {
    static const char* const fn = "check_vexmesh_reusable_partition";
    StepVars* v = vars_of(step);
    if (!v || !p) return -1;
    if (!cmVxPartitionManager::isReusable(p)) {
        dprintfx(D_NEGOTIATE, "VX: %s: partition \"%s\" is not reusable\n", fn, p->id.chars());
        return -1;
    }
    const vx_connection_t conn = connection_of(step);
    // PREFER_TORUS accepts either kind here. When the match is a mesh, schedule_vexmesh decides
    // whether to look further for a torus.
    if (conn != VX_PREFER_TORUS && conn != p->connection) {
        dprintfx(D_NEGOTIATE, "VX: %s: partition \"%s\" conn %s different from req conn %s\n", fn, p->id.chars(),
                 enum_to_string(p->connection), enum_to_string(conn));
        return -1;
    }
    if (p->isOnDrain(step)) return -1;
    if (v->vxSize > 0) {
        const int bpC = machine_->bpSize.volume();
        // The floor is the larger of the machine's and the scheduler's minimum. The rounding must
        // agree with schedule_vexmesh_by_size, or a step would be matched to a size that it would
        // not get from a search.
        const int floor = std::max(machine_->minPartitionSize, minPartitionSize.load());
        const int allowed = v->vxSize > floor ? v->vxSize : floor;
        int rep;
        if (allowed <= 32) rep = 32;
        else if (allowed <= 128) rep = 128;
        else rep = bpC > 0 ? ((v->vxSize + bpC - 1) / bpC) * bpC : v->vxSize;
        const int n = bpC > 0 ? rep / bpC : 0;
        if (n > machine_->bpCount()) {
            dprintfx(D_NEGOTIATE,
                     "VX: %s: step %s requests more c-nodes than this machine physically contains (step req %d, vx "
                     "has %d)\n",
                     fn, sid(step), allowed, machine_->bpCount() * bpC);
            return -1;
        }
        // n is 0 when the size is below one BP, and rep itself is then the size to match.
        const int actual = n == 0 ? rep : n * bpC;
        dprintfx(D_FULLDEBUG, "VX: %s: req_size=%d; actual_size=%d c-nodes\n", fn, v->vxSize, actual);
        // The sizes must be equal. A larger kept partition is not handed to a smaller step, so it
        // stays available for one that fills it.
        if (p->size == actual) {
            dprintfx(D_NEGOTIATE, "VX: %s: step %s can use partition %s.\n", fn, sid(step), p->id.chars());
            return 0;
        }
        dprintfx(D_FULLDEBUG, "VX: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n", fn, actual, p->id.chars(),
                 p->size);
        return -1;
    }
    if (v->vxShape.x > 0) {
        const bool rotate = (v->flags & StepVars::vx_rotate) != 0;
        dprintfx(D_FULLDEBUG, "VX: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", fn, v->vxShape.x,
                 v->vxShape.y, v->vxShape.z, rotate ? "T" : "F", p->id.chars(), p->shape.x, p->shape.y, p->shape.z);
        // Shapes are compared side by side and in order: 1x2x4 does not match a kept 4x2x1 unless
        // the step allows rotation and that turn is among the candidates.
        const VxSize asked(v->vxShape.x, v->vxShape.y, v->vxShape.z);
        std::vector<VxSize> candidates;
        if (rotate)
            machine_->addValidRotationsOf(asked, candidates);
        else
            candidates.push_back(asked);
        for (const VxSize& c : candidates) {
            if (c.x == p->shape.x && c.y == p->shape.y && c.z == p->shape.z) {
                dprintfx(D_NEGOTIATE, "VX: %s: step %s can use partition %s.\n", fn, sid(step), p->id.chars());
                return 0;
            }
            dprintfx(D_FULLDEBUG, "VX: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", fn, asked.x,
                     asked.y, asked.z, p->shape.x, p->shape.y, p->shape.z);
        }
        dprintfx(D_FULLDEBUG, "VX: %s: no shape fits partition shape.\n", fn);
        return -1;
    }
    // A named request is met only by the partition it names, through
    // schedule_vexmesh_by_partition.
    if (v->vxPartition.length() > 0) {
        dprintfx(D_FULLDEBUG, "VX: %s: can't use reusable: step requests partition \"%s\" explicitly\n", fn,
                 v->vxPartition.chars());
        return -1;
    }
    dprintfx(D_ALWAYS, "VX: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
             "int Hard::check_vexmesh_reusable_partition(cmStep*, cmVxPartition*)", sid(step));
    return -1;
}

void cmVxScheduling::preschedule_vexmesh_reusable_partitions(BTreeManager<cmStep, cmStep>& queue) {
    preschedule(&queue);
}

// Weighs the kept partitions by how soon a waiting step would take them, so that a new partition
// can be placed where it breaks up the least useful ones. A null queue means that no step claims
// anything and each kept partition stays at 2.
void cmVxScheduling::preschedule(BTreeManager<cmStep, cmStep>* queue) {
    static const char* const fn = "void Hard::preschedule_vexmesh_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
    std::vector<cmVxPartition*> kept;
    read_lock(registry_->lock, fn, "vx_part_manager.lock");
    registry_->getReusablePartitions(kept);
    release_lock(registry_->lock, fn, "vx_part_manager.lock");
    dprintfx(D_FULLDEBUG, "VX: Reusable partition count = %d\n", static_cast<int>(kept.size()));
    if (kept.empty()) return;
    // 2 stands for kept but unclaimed, and the test for 2 below depends on it. Claims count up
    // from 3.
    for (cmVxPartition* p : kept) p->reuseWeight = 2;
    int counter = 2;
    // The idle steps in the queue's order; a step claims the first kept
    // partition that fits it and that no earlier step claimed.
    std::vector<cmStep*> idle;
    if (queue) {
        read_lock(queue->lock(), fn, "idle_queue.lock");
        queue->do_scan(
            [](cmStep* s, void* v, void*) {
                s->get_ref("preschedule_vexmesh_reusable_partitions");
                static_cast<std::vector<cmStep*>*>(v)->push_back(s);
            },
            &idle, nullptr);
        for (cmStep* s : idle) {
            // A step already starting has its partition, and steps of another mode do not use the
            // torus.
            if (s->starting || s->mode != 4) continue;
            s->contextLock();
            dprintfx(D_NEGOTIATE, "VX: preschedule_vexmesh_reusable_partitions: step = %s\n", sid(s));
            for (cmVxPartition* p : kept) {
                if (p->reuseWeight != 2 || check_vexmesh_reusable_partition(s, p) != 0) continue;
                // The break gives a step at most one claim, and the changed weight hides the
                // partition from the steps that come later in the queue.
                p->reuseWeight = ++counter;
                break;
            }
            s->contextUnLock();
        }
        release_lock(queue->lock(), fn, "idle_queue.lock");
        // Given back only after the queue's lock is released, so a step that goes away with its
        // last reference does not do so under that lock.
        for (cmStep* s : idle) s->rel_ref("preschedule_vexmesh_reusable_partitions");
    }
    write_lock(machine_->lock, fn, "vx_machine.lock");
    for (size_t i = 0; i < kept.size(); ++i) {
        cmVxPartition* p = kept[i];
        // The first claim gets the highest weight, the last 3.
        if (p->reuseWeight > 2) p->reuseWeight = counter - p->reuseWeight + 3;
        p->update_reuse_weights();
        dprintfx(D_FULLDEBUG, "VX: [%d] reuseWeight of partition %s is %d\n", static_cast<int>(i), p->id.chars(),
                 p->reuseWeight);
    }
    release_lock(machine_->lock, fn, "vx_machine.lock");
}

// Gives the step the first kept partition that is free over the window, fits the request and
// passes the machine's own test. Both locks are held by schedule_vexmesh. The search follows the
// registry's order and does not compare weights.
int cmVxScheduling::schedule_vexmesh_by_reusable_partition(cmStep* step, cmVxPartition*& acc) {
    static const char* const fn = "schedule_vexmesh_by_reusable_partition";
    std::vector<cmVxPartition*> kept;
    registry_->getReusablePartitions(kept);
    dprintfx(D_FULLDEBUG, "VX: %s: found %d total reusable partitions\n", fn, static_cast<int>(kept.size()));
    if (kept.empty()) return -1;
    for (cmVxPartition* p : kept) {
        const int exclusiveVirt = p->exclusive.getVirtual();
        if (exclusiveVirt != 0) {
            dprintfx(D_FULLDEBUG, "VX: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n", fn,
                     sid(step), p->id.chars(), exclusiveVirt);
            continue;
        }
        if (check_vexmesh_reusable_partition(step, p) != 0) continue;
        // The requirements left by the previous candidate are replaced before each test. Otherwise
        // the test would ask for the components of both.
        machine_->initializeRequirementsOnResources(p);
        if (machine_->test_schedule_with_requirements(step, p, true, 0, false) != 0) continue;
        put(acc, p);
        dprintfx(D_NEGOTIATE, "VX: %s: step %s can use reusable partition \"%s\"\n", fn, sid(step), p->id.chars());
        return 0;
    }
    return -1;
}

// Tests one named partition that is already known from the database. The checks run from the cheap
// ones on its record to the test of its components, and the first that fails gives the only
// reason. On success acc takes its own reference.
int cmVxScheduling::schedule_vexmesh_by_partition(cmStep* step, cmVxPartition*& acc, cmVxPartition* p, int whatfor) {
    static const char* const fn = "schedule_vexmesh_by_partition";
    const char* pid = p->id.chars();
    string why;
    // Partitions the scheduler made are its own to reuse or free, so a step may not ask for one by
    // name, even if it is idle.
    if (p->createdByUs) {
        dprintfx(D_NEGOTIATE, "VX: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n", fn,
                 sid(step), pid);
        reason("Explicitly requested reusable partition %s. Not allowed.\n", pid);
        return -1;
    }
    // A reservation is not tied to the owner of the step that is used to place it, so the user
    // list is not consulted when whatfor is 1.
    if (whatfor != 1 && !p->checkUser(owner_of(step))) {
        why = string::format("User \"%s\" is not allowed to use requested partition \"%s\".\n", owner_of(step).chars(), pid);
    } else if (p->bridgeJob.length() > 0 && !p->step) {
        why = string::format("Requested partition %s is busy running an external job %s.\n", pid, p->bridgeJob.chars());
    } else if (p->small && p->nodeCardIds.size() == 0) {
        why = string::format("Requested small partition \"%s\" has no nodecards assigned.\n", pid);
    } else if (p->small && p->bpIds.size() != 1) {
        why = string::format("Requested small partition \"%s\" has %d BPs assigned (must have 1).\n", pid,
                             int(p->bpIds.size()));
    } else {
        machine_->initializeRequirementsOnResources(p);
        if (machine_->test_schedule_with_requirements(step, p, false, whatfor, whatfor == 1) != 0)
            why = string::format("Partition \"%s\" needs component that is not usable at the moment.\n", pid);
    }
    if (why.length() > 0) {
        reason("%s", why.chars());
        dprintfx(D_NEGOTIATE, "VX: %s: %s", fn, why.chars());
        return -1;
    }
    // The vector is needed only if kept partitions or ones being freed can overlap this one.
    if (partitionBoot || !registry_->terminatingAndAvailablePartitions.empty()) p->compute_reuse_weight_vector();
    put(acc, p);
    dprintfx(D_NEGOTIATE, "VX: %s: partition \"%s\" is available for step \"%s\".\n", fn, pid, sid(step));
    return 0;
}

// Rounds the request up to a size the machine can form, then searches for it as a small partition
// or as boxes of whole BPs. With a floor of 32 and 512 c-nodes to a BP, 20 becomes 32, 100 becomes
// 128, 130 becomes 512 and 600 becomes 1024.
int cmVxScheduling::schedule_vexmesh_by_size(cmStep* step, cmVxPartition*& acc, int whatfor) {
    StepVars* v = vars_of(step);
    const int bpC = machine_->bpSize.volume();
    const int floor = std::max(machine_->minPartitionSize, minPartitionSize.load());
    const int req = v->vxSize;
    const int allowed = req > floor ? req : floor;
    int rep;
    if (allowed <= 32) {
        rep = 32;
    } else if (allowed <= 128) {
        rep = 128;
    } else {
        const int q = bpC > 0 ? req / bpC : 0;
        // Integer division rounds down, so one more BP is added when a remainder is left: 600/512
        // gives 1, and as 512 < 600 a second BP brings it to 1024.
        rep = q * bpC + (q * bpC < req ? bpC : 0);
    }
    const int n = bpC > 0 ? rep / bpC : 0;
    // Has to come before n is used as an index into sizeToShapes.
    if (n > machine_->bpCount()) {
        const string why = string::format(
            "request more c-nodes than this machine physically contains (step req %d, vx has %d).\n", allowed,
            machine_->bpCount() * bpC);
        reason("%s", why.chars());
        dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_size: step %s %s", sid(step), why.chars());
        return -1;
    }
    // Less than one BP, so there is no shape to try and the search goes down to quarters and node
    // cards.
    if (n == 0) {
        dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_size: step = %s, size req = %d, actual = %d c-nodes (small partition)\n",
                 sid(step), allowed, rep);
        return schedule_vexmesh_by_small(step, rep, acc, whatfor);
    }
    std::vector<VxSize> candidates;
    // Each base shape adds its rotations whether or not the step set the rotate flag, since a
    // request by size does not fix an orientation.
    for (const VxSize& s : machine_->sizeToShapes[n]) machine_->addValidRotationsOf(s, candidates);
    machine_->sortShapesByRotationPreference(candidates);
    dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_size: step %s, size req=%d, allowed=%d, rep=%d c-nodes\n", sid(step),
             allowed, rep, n * bpC);
    return schedule_vexmesh_by_shapes(step, candidates, acc, whatfor);
}

// Tries the shapes in order and keeps the best partition found. A step that prefers a torus gets
// two rounds, the first for torus only. The mesh round is entered only if the first found nothing,
// so a torus is chosen even when a mesh would break up less.
int cmVxScheduling::schedule_vexmesh_by_shapes(cmStep* step, std::vector<VxSize>& shapes, cmVxPartition*& acc,
                                               int whatfor) {
    const vx_connection_t conn = connection_of(step);
    const int passes = conn == VX_PREFER_TORUS ? 2 : 1;
    cmVxPartition* best = nullptr;
    bool found = false;
    bool done = false;
    for (int pass = 0; pass < passes && !found; ++pass) {
        const vx_connection_t c = conn == VX_PREFER_TORUS ? (pass == 0 ? VX_TORUS : VX_MESH) : conn;
        for (VxSize& shape : shapes) {
            // done means that a better partition cannot turn up. found alone only rules out the
            // next round: the remaining shapes of this one are still tried and compared.
            if (done) break;
            cmVxPartition* cur = nullptr;
            if (schedule_vexmesh_by_shape(step, shape, c, cur, whatfor) != 0) continue;
            found = true;
            // Takes over the reference cur holds: it either becomes the one behind best or is
            // released. cur must not be used after this call.
            done = evaluate_and_compare_vexmesh_solutions(cur, best, "schedule_vexmesh_by_shapes");
        }
    }
    if (best) {
        // acc takes a reference of its own, so the one behind best is then given up. Leaving out
        // the release would keep the partition alive for good.
        put(acc, best);
        best->rel_ref(nullptr);
        return 0;
    }
    dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_shapes: no free resources available for step %s\n", sid(step));
    return -1;
}

// Goes through the wirings that give this shape in each dimension and builds a partition for each
// combination that passes. Without partitionBoot the first one ends the search; with it, the
// search goes on until a partition breaks up no kept one or the combinations run out.
int cmVxScheduling::schedule_vexmesh_by_shape(cmStep* step, VxSize& shape, vx_connection_t conn, cmVxPartition*& acc,
                                              int whatfor) {
    dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_shape(%s, shape=%dx%dx%d, conn=%s)\n", sid(step), shape.x, shape.y,
             shape.z, enum_to_string(conn));
    if (shape.x > MAX_SIDE || shape.y > MAX_SIDE || shape.z > MAX_SIDE) {
        dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_shape: shape %dx%dx%d does not fit maximal QW lookup table size %d\n",
                 shape.x, shape.y, shape.z, MAX_SIDE);
        reason("Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", shape.x, shape.y, shape.z,
               MAX_SIDE);
        return -1;
    }
    // PREFER_TORUS has to be resolved to one of these two by the caller, as conn is an index into
    // the wiring table below.
    if (conn != VX_MESH && conn != VX_TORUS) {
        dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_shape: don't know how to handle connection %s in this method\n",
                 enum_to_string(conn));
        reason("Requested connection %s can not be handled (internal error).\n", enum_to_string(conn));
        return -1;
    }
    const VxSize& m = machine_->machineSize;
    // Keeps each side between 1 and the machine's side, so that side-1 is a valid index into the
    // tables. A side of 1 uses entry 0.
    if (shape.x < 1 || shape.y < 1 || shape.z < 1 || shape.x > m.x || shape.y > m.y || shape.z > m.z) {
        const string why = string::format("shape %dx%dx%d does not fit machine %dx%dx%d.\n", shape.x, shape.y, shape.z,
                                          m.x, m.y, m.z);
        reason("%s", why.chars());
        dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_shape: %s", why.chars());
        return -1;
    }
    std::vector<cmVxWiring>& lx = machine_->sizeToWirings[conn][0][shape.x - 1];
    std::vector<cmVxWiring>& ly = machine_->sizeToWirings[conn][1][shape.y - 1];
    std::vector<cmVxWiring>& lz = machine_->sizeToWirings[conn][2][shape.z - 1];
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        for (size_t i = 0; i < lx.size(); ++i) dprintfx(D_FULLDEBUG, "VX: solX[%d]=%s\n", int(i), lx[i].toString().chars());
        for (size_t i = 0; i < ly.size(); ++i) dprintfx(D_FULLDEBUG, "VX: solY[%d]=%s\n", int(i), ly[i].toString().chars());
        for (size_t i = 0; i < lz.size(); ++i) dprintfx(D_FULLDEBUG, "VX: solZ[%d]=%s\n", int(i), lz[i].toString().chars());
    }
    // A torus chosen for a reservation also claims the direct cables between its X positions. The
    // same flag goes to the test and to setWiring, so that the wires tested are the ones the
    // partition takes.
    const bool extra = whatfor == 1 && conn == VX_TORUS;
    // Fewer usable BPs than the box has: no combination can pass.  The
    // first one is still tested, for its reason.
    if (shape.x * shape.y * shape.z > freeBPs()) {
        if (!lx.empty() && !ly.empty() && !lz.empty())
            machine_->check_solution(lx[0], ly[0], lz[0], step, whatfor, extra);
        return -1;
    }
    const int bpC = machine_->bpSize.volume();
    StepVars* v = vars_of(step);
    const bool weigh = partitionBoot || !registry_->terminatingAndAvailablePartitions.empty();
    cmVxPartition* best = nullptr;
    bool done = false;
    for (size_t ix = 0; ix < lx.size() && !done; ++ix)
        for (size_t iy = 0; iy < ly.size() && !done; ++iy)
            for (size_t iz = 0; iz < lz.size() && !done; ++iz) {
                if (machine_->check_solution(lx[ix], ly[iy], lz[iz], step, whatfor, extra) != 0) continue;
                cmVxPartition* cur = new cmVxPartition(machine_);
                // The new partition gets its first reference here.
                // evaluate_and_compare_vexmesh_solutions takes it over, so there is no release in
                // this loop.
                cur->get_ref(nullptr);
                cur->setWiring(lx[ix], ly[iy], lz[iz], extra);
                // An empty id marks a partition that exists only as a plan. nameNewPartition later
                // gives a name to those and leaves named ones alone.
                cur->id = "";
                cur->connection = conn;
                cur->nodeMode = v ? vx_node_mode_t(v->vxNodeMode) : VX_COPROCESSOR;
                cur->small = 0;
                cur->setDefaultParameters();
                cur->shape = shape;
                cur->size = shape.x * shape.y * shape.z * bpC;
                // Must be done before the comparison, which takes an empty vector to mean that no
                // kept partition is touched.
                if (weigh) cur->compute_reuse_weight_vector();
                done = evaluate_and_compare_vexmesh_solutions(cur, best, "schedule_vexmesh_by_shape");
            }
    if (!best) return -1;
    put(acc, best);
    best->rel_ref(nullptr);
    return 0;
}

namespace {

// A unit in use over the window: "set aside for top-dog" when the window
// starts now, reaches past now and the unit is free now; "busy" otherwise.
const char* in_use_word(bool free_now) {
    const VirtualSpaces* vs = virtual_spaces();
    return vs->currentVirtualSpace == 0 && vs->lastInterferingVirtualSpace > 0 && free_now ? "set aside for top-dog"
                                                                                           : "busy";
}

}  // namespace

// Finds a quarter (128) or a single node card (32) inside one BP. BPs are filtered and sorted
// first, then searched in that order. Unlike a box, a small partition can share its BP with
// others, so running steps do not rule a BP out; they move it to the front.
int cmVxScheduling::schedule_vexmesh_by_small(cmStep* step, int cnodes, cmVxPartition*& acc, int whatfor) {
    static const char* const kSig = "int Hard::schedule_vexmesh_by_small(cmStep*, int, Accumulator*, int)";
    if (cnodes != 32 && cnodes != 128) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s: invoked with size = %d; valid sizes are 32 or 128 only\n", kSig, cnodes);
        return -1;
    }
    // Each refusal: its text logged and kept once among the reasons.
    const auto refuse = [&](bool keep, const string& text) {
        dprintfx(D_FULLDEBUG, "VX: schedule_vexmesh_by_small: %s", text.chars());
        if (keep) reason("%s", text.chars());
    };
    StepVars* v = vars_of(step);
    vx_connection_t conn = connection_of(step);
    if (conn == VX_TORUS) {
        refuse(true, string::format("vx_connection=TORUS not supported for small partitions.\n"));
        return -1;
    }
    // A small partition cannot be a torus, so the preference falls back to mesh without a refusal.
    if (conn == VX_PREFER_TORUS) conn = VX_MESH;
    const bool is_bound = step->extrasView().reservation_id.length() > 0;

    // The BPs that may hold the partition, those holding the most small
    // partitions first (equal ones in the model's order).
    std::vector<std::pair<cmVxBP*, int>> candidates;
    const int count = machine_->bpCount();
    for (int i = 0; machine_->BPs && i < count; ++i) {
        cmVxBP* b = machine_->BPs[i];
        if (!b) continue;
        const char* id = b->id.chars();
        // The BP's state is only a warning at this level. Whether the partition can be formed
        // depends on the state of each node card, tested further down.
        if (b->state != VX_BP_UP)
            dprintfx(D_FULLDEBUG,
                     "VX: schedule_vexmesh_by_small: WARNING! BP \"%s\" is not UP (state = %s). Considering it anyway.\n",
                     id, enum_to_string(b->state));
        // A BP excluded or included only in part stays a candidate, because its node cards are
        // tested one by one later. Only full exclusion, or no share at all in the step's
        // reservation, rules it out here.
        if (b->drained) {
            refuse(true, string::format("BP \"%s\" is on drain list.\n", id));
        } else if (cnodes < b->minPartitionSize) {
            refuse(true, string::format("BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n", id, cnodes));
        } else if (!cmVxBP::classAllows(step, b)) {
            refuse(true, string::format("BP \"%s\" cannot be used by job class.\n", id));
        } else if (b->excluded) {
            refuse(false, string::format("BP \"%s\" is set aside for advance reservation.\n", id));
        } else if (is_bound && !b->included && !b->partlyIncluded && whatfor != 1) {
            refuse(true, string::format("BP \"%s\" is not part of advance reservation.\n", id));
        } else if (!step->vxRequirementsSatisfied(b)) {
            refuse(true, string::format("BP \"%s\" fails vx_requirements check.\n", id));
        } else if (b->exclusive.getVirtual() > 0) {
            refuse(true, string::format("BP \"%s\" is %s.\n", id, in_use_word(b->exclusive.getVirtual(0) == 0)));
        } else {
            // The number of steps running is kept beside the BP as the sort key, so it is read
            // once and not at each comparison.
            candidates.emplace_back(b, b->stepsRunning.getVirtual());
        }
    }
    // Sorted once (not inserted one by one): a machine has thousands of BPs.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::pair<cmVxBP*, int>& a, const std::pair<cmVxBP*, int>& b) {
                         return a.second > b.second;
                     });
    if (candidates.empty()) {
        dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_small: all BPs are busy/drained; no solution for step %s\n",
                 sid(step));
        refuse(true, string::format("All BPs are busy and/or drained.\n"));
        return -1;
    }

    // The node-card tests both searches share; true when the card passes.
    const auto card_usable = [&](cmVxNodeCard* c, cmVxBP* b, bool with_io_and_use) {
        const char* q = enum_to_string(c->quarter);
        if (c->state != VX_NODE_CARD_UP) {
            refuse(true, string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", c->id.chars(), q,
                   b->id.chars(), enum_to_string(c->state)));
        } else if (with_io_and_use && c->ioNodeCount <= 0) {
            refuse(true, string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", c->id.chars(), q,
                   b->id.chars()));
        } else if (c->excluded) {
            refuse(true, string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance reservation.\n",
                   c->id.chars(), q, b->id.chars()));
        } else if (is_bound && !c->included && whatfor != 1) {
            refuse(true, string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n",
                   c->id.chars(), q, b->id.chars()));
        } else if (with_io_and_use && (c->exclusive.getVirtual() > 0 || c->stepsRunning.getVirtual() > 0)) {
            // Free now means that neither kind of use holds the card in space 0; one of them is
            // enough to make it "busy".
            const bool free_now = c->exclusive.getVirtual(0) == 0 && c->stepsRunning.getVirtual(0) == 0;
            refuse(true, string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", c->id.chars(), q, b->id.chars(),
                   in_use_word(free_now)));
        } else {
            return true;
        }
        return false;
    };

    const bool weigh = partitionBoot || !registry_->terminatingAndAvailablePartitions.empty();
    cmVxPartition* best = nullptr;
    // -1 means go on searching and 0 means stop. It doubles as the return value when nothing was
    // found, where it is still -1.
    int carry_on = -1;
    const auto consider = [&](cmVxBP* b, const std::vector<cmVxNodeCard*>& cards) {
        // Builds the candidate from one BP and the given cards and hands its reference to the
        // comparison. The shape is left at its default because a small partition is not a box of
        // BPs.
        cmVxPartition* cur = new cmVxPartition(machine_);
        cur->get_ref(nullptr);
        cur->id = "";
        cur->connection = conn;
        cur->bps.push_back(b);
        cur->bpIds.insert(b->id);
        for (cmVxNodeCard* c : cards) {
            cur->nodeCards.push_back(c);
            cur->nodeCardIds.insert(c->id);
        }
        cur->shape = VxSize();
        cur->size = cnodes;
        cur->small = 1;
        if (weigh) cur->compute_reuse_weight_vector();
        if (evaluate_and_compare_vexmesh_solutions(cur, best, "schedule_vexmesh_by_small")) carry_on = 0;
    };

    for (size_t ib = 0; ib < candidates.size() && carry_on != 0; ++ib) {
        cmVxBP* b = candidates[ib].first;
        const char* bid = b->id.chars();
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(D_FULLDEBUG,
                     "VX: schedule_vexmesh_by_small: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, Q4=%d\n",
                     bid, b->quarters[0].exclusive.getVirtual(), b->quarters[1].exclusive.getVirtual(),
                     b->quarters[2].exclusive.getVirtual(), b->quarters[3].exclusive.getVirtual());
        if (cnodes == 128) {
            for (int qi = 0; qi < 4 && carry_on != 0; ++qi) {
                cmVxQuarter& q = b->quarters[qi];
                const char* qname = enum_to_string(vx_quarter_t(qi));
                // One small partition anywhere in the quarter is enough to refuse it, since 128
                // c-nodes need the whole quarter.
                if (q.exclusive.getVirtual() > 0) {
                    refuse(true, string::format("Quarter \"%s\" of BP \"%s\" is %s.\n", qname, bid,
                           in_use_word(q.exclusive.getVirtual(0) == 0)));
                    continue;
                }
                // A quarter is cut as a whole: it needs its four node cards.
                if (q.nodeCards.size() != 4) {
                    refuse(true, string::format("Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n", qname,
                           bid));
                    continue;
                }
                // The cards are added up because one I/O node on any of the four serves the
                // quarter. Cards with none are fine as long as the sum is not 0.
                int io_nodes = 0;
                bool usable = true;
                for (cmVxNodeCard* c : q.nodeCards) {
                    if (!card_usable(c, b, false)) {
                        usable = false;
                        break;
                    }
                    io_nodes += c->ioNodeCount;
                }
                if (!usable) continue;
                if (io_nodes == 0) {
                    refuse(true, string::format("Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n", qname,
                           bid));
                    continue;
                }
                dprintfx(D_NEGOTIATE, "VX: schedule_vexmesh_by_small: Quarter \"%s\" of BP \"%s\" is available!\n",
                         qname, bid);
                consider(b, q.nodeCards);
            }
        } else {
            // The quarters holding the most small partitions first.
            std::vector<int> order;
            for (int qi = 0; qi < 4; ++qi) {
                const int used = b->quarters[qi].exclusive.getVirtual();
                auto at = std::find_if(order.begin(), order.end(),
                                       [&](int o) { return b->quarters[o].exclusive.getVirtual() < used; });
                order.insert(at, qi);
            }
            for (int qi : order) {
                for (cmVxNodeCard* c : b->quarters[qi].nodeCards) {
                    // Tested before each card, so that no further partition is built once the
                    // search has its answer.
                    if (carry_on == 0) break;
                    if (!card_usable(c, b, true)) continue;
                    dprintfx(D_NEGOTIATE,
                             "VX: schedule_vexmesh_by_small: NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is "
                             "available!\n",
                             c->id.chars(), enum_to_string(c->quarter), bid);
                    consider(b, {c});
                }
                if (carry_on == 0) break;
            }
        }
    }
    // carry_on becomes 0 only when a candidate has been stored in best, so this returns -1.
    if (!best) return carry_on;
    // Node mode and default parameters are set on the winner alone, as the comparison does not
    // look at them.
    best->connection = conn;
    best->nodeMode = v ? vx_node_mode_t(v->vxNodeMode) : VX_COPROCESSOR;
    best->small = 1;
    best->setDefaultParameters();
    put(acc, best);
    best->rel_ref(nullptr);
    return 0;
}

// Decides between the new candidate and the best so far, and takes over the reference held by cur:
// it moves to best, or is released and cur set to null. Returns true when the search can stop and
// false when a later candidate might still be better.
bool cmVxScheduling::evaluate_and_compare_vexmesh_solutions(cmVxPartition*& cur, cmVxPartition*& best,
                                                           const char* caller) {
    // Without partitionBoot there are no kept partitions to spare, so the first solution is as
    // good as the next.
    if (!partitionBoot) {
        if (best) best->rel_ref(nullptr);
        best = cur;
        dprintfx(D_FULLDEBUG, "VX: %s: solution found!\n", caller);
        return true;
    }
    // No weights means that no kept partition is broken up, and nothing can improve on that. An
    // earlier best is dropped for it.
    if (cur->reuseWeights.empty()) {
        dprintfx(D_FULLDEBUG, "VX: %s: cur solution not interfering with reusable partitions! Will use it.\n", caller);
        if (best) best->rel_ref(nullptr);
        best = cur;
        return true;
    }
    if (!best) {
        dprintfx(D_FULLDEBUG, "VX: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller,
                 cur->reuse_weight_vector_string().chars());
        best = cur;
        return false;
    }
    // True means that cur is preferred to best. It replaces best but does not end the search,
    // because a candidate with no weights may still follow.
    if (best->compare_reuse_weight_vector(cur)) {
        dprintfx(D_FULLDEBUG, "VX: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller,
                 cur->reuse_weight_vector_string().chars(), best->reuse_weight_vector_string().chars());
        best->rel_ref(nullptr);
        best = cur;
        return false;
    }
    dprintfx(D_FULLDEBUG, "VX: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", caller,
             cur->reuse_weight_vector_string().chars(), best->reuse_weight_vector_string().chars());
    cur->rel_ref(nullptr);
    cur = nullptr;
    return false;
}

// ---- dispatch and end ----

void cmVxScheduling::nameNewPartition(cmStep* step, VxPartition* partition) {
    // Gives a name to a partition that a search composed. One that already has an id, whether
    // named or kept, is left alone, so a second call changes nothing.
    cmVxPartition* p = dynamic_cast<cmVxPartition*>(partition);
    if (!p || p->id.length() > 0) return;
    char* id = generatePartitionID();
    // Without a generated name the partition stays unnamed and nothing is logged.
    if (!id) return;
    p->id = id;
    // The name comes back as a C string that the caller owns, so it is freed once id has taken its
    // text.
    std::free(id);
    dprintfx(D_ALWAYS, "QW: VX: Step %s: assign new partition %s which uses %s\n", sid(step), p->id.chars(),
             p->useString().chars());
}

// Makes the chosen partition real before the step starts. Returns 0 when the step can go on, also
// when it has no partition at all, and 1 when it must return to idle, with the cause in message.
// The registry lock is held throughout, so nobody else sees the partition half set up.
int cmVxScheduling::dispatchPartition(cmStep* step, string& message) {
    static const char* const fn = "int cmVxScheduling::dispatchPartition(cmStep*, string&)";
    cmVxPartition* p = static_cast<cmVxPartition*>(step->schedView().torus_partition);
    if (!p || !registry_) return 0;
    write_lock(registry_->lock, fn, "vx_part_manager.lock");
    // The kept partitions the new one breaks up go first.
    for (const string& id : step->sched().interfering_partitions) {
        // Looked up by name at this point, as the partition may have gone since the placement.
        // Only partitions the scheduler created are broken up.
        cmVxPartition* held = registry_->findPartition(id);
        if (!held || !held->createdByUs) continue;
        // Not freed a second time if that has already been asked for, but its record is removed in
        // either case.
        if (held->state == VX_PARTITION_READY && !held->destroyed) held->destroyPartition();
        held->removePartition();
    }
    // Cleared so that a step sent back to idle does not carry the names into its next dispatch.
    step->sched().interfering_partitions.clear();
    const string owner = owner_of(step);
    int rc = 0;
    if (!p->inDatabase) {
        // The order is fixed: the partition is written first, then booted if partitionBoot is set,
        // and the user is added last. A refused boot skips the user.
        if (p->addPartition(step) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR adding partition to DB. Step returned back to idle queue\n");
            message = "Error adding partition to DB. Step returned to idle.\n";
            rc = 1;
        } else if ((partitionBoot && p->createPartition() != 0) || p->addUser(owner) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR booting partition or adding user. Step returned back to idle queue\n");
            message = "Error booting partition or adding user";
            // The record written just before is taken back, so the failed partition is not left in
            // the database.
            p->removePartition();
            rc = 1;
        }
    } else if (p->createdByUs && p->setUser(owner) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR adding user to partition. Step returned back to idle queue\n");
        message = "Error adding user to partition. Step returned to idle.\n";
        rc = 1;
    }
    if (rc == 0) {
        // Its state as the control system now has it (booting or ready).
        p->loadResources();
    }
    if (rc == 0 && p->createdByUs && p->state == VX_PARTITION_ERROR) {
        // The control system took the boot and failed it: the partition is
        // freed and deleted, as after a refused boot, and the step goes
        // back to idle.
        dprintfx(D_ALWAYS, "VX: ERROR - the boot of partition %s failed. Step %s returned back to idle queue\n",
                 p->id.chars(), sid(step));
        message = string::format("Error booting partition %s. Step returned to idle.\n", p->id.chars());
        freeFailedPartition(p);
        rc = 1;
    }
    // Tested again because the block above may have set rc. The step and partition are linked only
    // after all that can fail has passed.
    if (rc == 0) {
        p->step = step;
        // initializeVexmeshResources uses this name at the next pass to find the step's partition
        // again.
        step->startTexts().vxPartitionName = p->id;
        dprintfx(D_ALWAYS, "QW: VX: Step %s: partition %s written and ready\n", sid(step), p->id.chars());
    }
    release_lock(registry_->lock, fn, "vx_part_manager.lock");
    return rc;
}

// Gives up a partition whose boot failed. Callers hold the registry lock. The state is set to FREE
// only if the control system accepted the request; the record is removed regardless.
void cmVxScheduling::freeFailedPartition(cmVxPartition* p) {
    if (p->destroyPartition() == 0) p->state = VX_PARTITION_FREE;
    p->removePartition();
    // The registry may still have an entry under this name, so it is marked unavailable and loses
    // its step. Otherwise it could be taken for a partition in use.
    if (cmVxPartition* r = registry_->findPartition(p->id)) {
        r->available = false;
        r->step = nullptr;
    }
}

// Keeps the manager's counts of queued torus steps by state. Each entry has to be matched by a
// leave with the same state, or the count for that state drifts.
void cmVxScheduling::countQueuedStep(int state, bool entered) {
    if (!manager_) return;
    if (entered)
        manager_->incrementVxJobCounts(static_cast<Step::state_code>(state));
    else
        manager_->decrementVxJobCounts(static_cast<Step::state_code>(state));
}

// Parts the step from its partition and decides what becomes of it. With partitionBoot a partition
// of ours is kept if it is still reusable; without it the partition is freed. Partitions the
// scheduler did not create are only unlinked.
void cmVxScheduling::stepEnded(cmStep* step) {
    static const char* const fn = "void cmVxScheduling::stepEnded(cmStep*)";
    cmVxPartition* p = static_cast<cmVxPartition*>(step->schedView().torus_partition);
    if (!p || !registry_) return;
    write_lock(registry_->lock, fn, "vx_part_manager.lock");
    p->step = nullptr;
    // The registry's entry is looked up by name and cleared as well, since it need not be the same
    // object as the one the step holds.
    if (cmVxPartition* r = registry_->findPartition(p->id)) r->step = nullptr;
    if (partitionBoot && p->createdByUs) {
        // Brings the state up to date before the question of reuse is asked, as it may have
        // changed while the step ran.
        p->loadResources();
        if (!cmVxPartitionManager::isReusable(p)) registry_->addTerminatingAndAvailablePartition(p->id);
    } else if (p->createdByUs) {
        p->destroyPartition();
        // Listed so that the next pass keeps its components out of space 0 until the control
        // system reports it free.
        registry_->addTerminatingAndAvailablePartition(p->id);
    }
    release_lock(registry_->lock, fn, "vx_part_manager.lock");
    // Done last because p came from this link, and p is not used past this point.
    step->vxPartition(nullptr);
}
