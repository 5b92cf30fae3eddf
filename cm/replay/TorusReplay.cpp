/*
 * Drives a model of a torus machine from trace commands: command() checks the words and calls
 * Impl, which holds the machine, the partition registry and the steps placed so far. A machine has
 * to be loaded first; a pass then reads machine and partitions again and sets up the resources on
 * which placements are searched and booked. Running a step turns its placement into a partition
 * with a user, and ending it keeps or frees that partition. The map placed ties these calls
 * together by step name. Attaching lends the same objects to the central state until detach()
 * takes them back.
 */
#include "replay/TorusReplay.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "model/ClassRec.h"
#include "model/cmStep.h"
#include "config/Keywords.h"
#include "state/cmState.h"
#include "torus/VxBoxSearch.h"
#include "torus/VxScheduling.h"
#include "torus/cmVxManager.h"
#include "torus/cmVxPartitionManager.h"
#include "util/VirtualSpaces.h"

// Passed to the child in vxctl(), so that it sees the variables load() has set.
extern char** environ;

namespace {

std::string size_text(const VxSize& s) {
    return std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z);
}

std::string list_text(const Vector<string>& v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::string(v[i].chars());
    return out;
}

// The weight given to the components of a kept partition for a pass.
constexpr int KEPT_WEIGHT = 2;

}  // namespace

// Owns what it works with except the output stream and the state. The state may be null: attach()
// is then refused, and detach() does nothing.
struct TorusReplay::Impl {
    std::string base;
    std::string scratch;
    std::ostream& out;
    std::string description;
    std::string drainFile;
    cmVxManager manager{true};
    std::unique_ptr<cmVxMachine> machine;
    std::unique_ptr<cmVxPartitionManager> registry;
    ClassRec classRec{const_cast<char*>("torus")};
    // One step serves every search and every run. A partition's step pointer therefore tells only
    // that it is in use, not under which name; the names are in placed.
    cmStep probe;
    // Each placed step's partition, with a reference of the replay's.
    std::map<std::string, cmVxPartition*> placed;
    cmState* state;
    // Set only while attached: detach() takes it as the sign that the state holds pointers to
    // clear.
    std::unique_ptr<cmVxScheduling> scheduling;

    Impl(const std::string& b, const std::string& s, std::ostream& o, cmState* st)
        : base(b), scratch(s), out(o), state(st) {
        // The class record is a member as well, so the probe only borrows it; the destructor
        // clears the pointer before the members go.
        probe.class_rec = &classRec;
    }
    ~Impl() {
        // The order matters: the state lets go first, then the placed partitions are released
        // while registry and machine still exist, and the registry goes before the machine it was
        // built on.
        detach();
        probe.class_rec = nullptr;
        for (auto& e : placed) e.second->rel_ref("TorusReplay");
        placed.clear();
        registry.reset();
        machine.reset();
        // The description's copy, the control system's files and the drain
        // file lie in the replay's scratch directory, which goes with it.
    }

    // Returns false in every case, so a caller can set the reason and leave in one statement.
    bool fail(std::string& error, const std::string& why) {
        error = why;
        return false;
    }

    // Returns false only when the description cannot be read. A machine the manager does not load
    // is printed as a result with true returned, and leaves neither machine nor registry behind.
    bool load(const std::string& file, std::string& error) {
        // With base "/t", "m.txt" becomes "/t/m.txt", while "/m.txt" is taken as it stands.
        const std::string path = file.size() && file[0] == '/' ? file : base + "/" + file;
        std::ifstream in(path);
        if (!in) return fail(error, "cannot read the torus description " + file);
        // The copy keeps the state beside it in the replay's scratch folder.
        description = scratch + "/torus-machine";
        std::ofstream copy(description);
        std::string text;
        while (std::getline(in, text)) {
            std::istringstream words(text);
            std::string key;
            // Lines whose first word is state are left out of the copy. A blank line yields no
            // word and is copied.
            if (words >> key && key == "state") continue;
            copy << text << "\n";
        }
        // Closed before the manager loads the machine, so that the whole text is in the file. The
        // state file of an earlier load is removed next, so no load inherits it.
        copy.close();
        ::unlink((description + ".state").c_str());
        setenv("VXCTL_MACHINE", description.c_str(), 1);
        drainFile = scratch + "/torus-drain";
        // Opened and closed at once to leave an empty file: no BP is listed until drain() writes
        // some.
        std::ofstream(drainFile).close();
        setenv("QW_BP_DRAIN_FILE", drainFile.c_str(), 1);
        // The state and the scheduling hold bare pointers to the old machine and registry, so they
        // must let go before these are replaced. A load therefore ends an attachment, and attach
        // has to be asked for again.
        detach();
        registry.reset();
        machine = std::make_unique<cmVxMachine>();
        const int rc = manager.loadResources(machine.get(), 1);
        if (rc != 0) {
            out << "torus machine " << file << ": not loaded (" << rc << ")\n";
            machine.reset();
            return true;
        }
        registry = std::make_unique<cmVxPartitionManager>(machine.get());
        out << "torus machine " << size_text(machine->machineSize) << ": " << machine->bpCount() << " BPs, "
            << machine->switchList.count() << " switches, " << machine->wireList.count() << " wires\n";
        return true;
    }

    // Runs the control program on the replay's copy of the description, without a shell. The words
    // "vxctl a b" become the program, -m, the description, a and b; args[0] is the command word
    // and is skipped.
    bool vxctl(const std::vector<std::string>& args, std::string& error) {
        const char* program = std::getenv("QW_VXCTL");
        if (!program || !*program) return fail(error, "QW_VXCTL names no control program");
        if (description.empty()) return fail(error, "no torus machine");
        std::vector<std::string> argv = {program, "-m", description};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        std::vector<char*> raw;
        // The pointers lead into the strings of argv, so argv must not change until the spawn is
        // done. The null added after the loop ends the list for the new program.
        for (std::string& a : argv) raw.push_back(&a[0]);
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The program's standard output is dropped so that it cannot mix with the trace; its error
        // output is left alone.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // The program is taken as a path, without a search of PATH, and a failure comes as the
        // return value rather than in errno.
        const int rc = posix_spawn(&pid, program, &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return fail(error, std::string("cannot run ") + program);
        int status = 0;
        // A signal may interrupt the wait, which is then taken up again; giving up there would
        // leave the child unreaped and its result unknown.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return fail(error, "vxctl lost");
        }
        // A child ended by a signal counts as a refusal, as a non-zero exit does.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(error, "vxctl refused the line");
        return true;
    }

    // Each call writes the whole list anew, one name to a line, so a call without names empties
    // it. pass() has the file read again.
    bool drain(const std::vector<std::string>& args) {
        std::ofstream f(drainFile);
        for (size_t i = 1; i < args.size(); ++i) f << args[i] << "\n";
        return true;
    }

    void shapes(int n) {
        // The count is used as an index into sizeToShapes, so it is first held between 1 and the
        // number of BPs.
        if (n < 1 || n > machine->bpCount()) {
            out << "torus shapes " << n << ": none\n";
            return;
        }
        out << "torus shapes " << n << ":\n";
        // Each line gives a shape and then its valid rotations in order of preference.
        for (const VxSize& s : machine->sizeToShapes[n]) {
            std::vector<VxSize> rotations;
            machine->addValidRotationsOf(s, rotations);
            machine->sortShapesByRotationPreference(rotations);
            out << "  " << size_text(s) << ":";
            for (const VxSize& r : rotations) out << " " << size_text(r);
            out << "\n";
        }
    }

    // Goes from the machine to the drained BPs, then to the partitions and last to the resources,
    // since the later steps work on what the earlier ones have read. The virtual resources are set
    // up anew, so bookings made by place() last only until here.
    void pass() {
        manager.loadResources(machine.get(), 1);
        manager.readBPDrainFile(machine.get());
        manager.cleanPartitionData(machine.get());
        Vector<string> steps;
        Vector<int> ids, states;
        manager.loadJobs(steps, ids, states);
        const int rc = registry->loadPartitions();
        // The link to the step is carried over to the registry's partition of the same id, which
        // can be another object. Placements that were not run are passed over: they are not in the
        // database or have no step. This comes before the reusable partitions are picked, so that
        // the choice is made with the steps in place.
        for (auto& e : placed) {
            cmVxPartition* p = e.second;
            if (!p->inDatabase || !p->step) continue;
            cmVxPartition* r = registry->findPartition(p->id);
            if (r) r->step = p->step;
        }
        manager.setupPartitionData(registry.get());
        registry->reinitTerminatingAndAvailablePartitions();
        std::vector<cmVxPartition*> kept;
        registry->getReusablePartitions(kept);
        for (cmVxPartition* p : kept) {
            // The weight has to be set before the update, which works from it.
            p->reuseWeight = KEPT_WEIGHT;
            p->update_reuse_weights();
        }
        // The base amounts are set first and then raised by the reusable partitions; in the other
        // order the setting would wipe out the increase.
        machine->initializeVirtualResourcesFromVirtualSpace(0);
        registry->increaseVirtualByReusablePartitions();
        out << "torus pass" << (rc ? ": the partitions could not all be read" : "") << "\n";
        std::vector<cmVxPartition*> all(machine->registryPartitions->begin(), machine->registryPartitions->end());
        // Sorted by id, so that the printed order does not depend on how the registry keeps its
        // partitions.
        std::sort(all.begin(), all.end(), [](cmVxPartition* a, cmVxPartition* b) { return a->id < b->id; });
        for (cmVxPartition* p : all) {
            out << "  partition " << p->id.chars() << " " << enum_to_string(p->state) << " "
                << enum_to_string(p->connection) << " " << size_text(p->shape) << (p->createdByUs ? " ours" : "")
                << (cmVxPartitionManager::isReusable(p) ? " reusable" : "")
                << (p->bridgeJob.length() ? std::string(" job=") + p->bridgeJob.chars() : std::string("")) << ": "
                << list_text(p->bpIds) << "\n";
        }
        for (const string& id : registry->terminatingAndAvailablePartitions)
            out << "  terminating " << id.chars() << "\n";
    }

    // Only chooses and books; a new partition is not created until run(). Finding no place is
    // printed and returns true, while false is for bad arguments and for a name that is placed
    // already.
    bool place(const std::string& name, const std::map<std::string, std::string>& named, std::string& error) {
        auto size_at = named.find("size");
        if (size_at == named.end()) return fail(error, "torus place needs size=N");
        const int n = std::atoi(size_at->second.c_str());
        // atoi gives 0 for text that is no number, so the lower bound refuses that as well.
        if (n < 1 || n > machine->bpCount()) return fail(error, "no shape of " + size_at->second + " BPs");
        auto conn_at = named.find("conn");
        // Only conn=torus asks for a torus; other text or none means a mesh.
        const vx_connection_t c = conn_at != named.end() && conn_at->second == "torus" ? VX_TORUS : VX_MESH;
        if (placed.count(name)) return fail(error, "step " + name + " is placed already");

        // A kept partition of the size and connection is taken again.
        std::vector<cmVxPartition*> kept;
        registry->getReusablePartitions(kept);
        for (cmVxPartition* p : kept) {
            // The connection must match, the count must be exact and the partition must not be
            // small: for 2 BPs a kept partition of 4 is passed over. The first fit is taken, and
            // the search and booking below are skipped.
            if (p->connection != c || int(p->bps.size()) != n || p->small) continue;
            // Held on behalf of placed; end(), a failed run() or the destructor gives it back.
            p->get_ref("TorusReplay");
            placed[name] = p;
            out << "  place " << name << ": reuses " << p->id.chars() << "\n";
            return true;
        }

        std::vector<string> reasons;
        // The machine is lent a local list for its reasons. The pointer is cleared right after the
        // search, as it would dangle once this call returns.
        machine->schedulingReasons = &reasons;
        const VxBoxChoice choice = searchBox(*machine, n, c, &probe, "TorusReplay");
        cmVxPartition* best = choice.partition;
        const VxSize bestShape = choice.shape;
        machine->schedulingReasons = nullptr;
        if (!best) {
            out << "  place " << name << ": no placement"
                << (reasons.empty() ? std::string("") : std::string(": ") + reasons.front().chars());
            // Only the first reason is printed, and a line end is added when the reason does not
            // bring its own.
            if (reasons.empty() || reasons.front().chars()[reasons.front().length() - 1] != '\n') out << "\n";
            return true;
        }
        // The step's name becomes the partition's id, by which the registry is asked for it later.
        best->id = name.c_str();
        best->connection = c;
        best->small = 0;
        best->setDefaultParameters();
        best->shape = bestShape;
        // Multiplied in 64 bits before it is cut to int. With a bpSize of 8x8x8, 2 BPs give 2 *
        // 512 = 1024.
        best->size = int(int64_t(n) * machine->bpSize.volume());
        best->get_interfering_partitions(interfering[name]);
        // Booked for the rest of the pass, as the scheduler books a placement.
        machine->initializeRequirementsOnResources(nullptr);
        // The requirements are cleared first, so they hold this partition alone. Taken off the
        // virtual resources, they leave less for the next search of the same pass.
        machine->increaseRequirementsOnResourcesBy(best);
        machine->decreaseVirtualResourcesByRequirements(nullptr);
        placed[name] = best;
        out << "  place " << name << ": " << size_text(bestShape) << " " << enum_to_string(c) << ": "
            << list_text(best->bpIds) << " (" << best->wires.size() << " wires, " << best->switchList.count()
            << " switches)";
        if (!best->reuseWeights.empty()) out << " breaks " << best->reuse_weight_vector_string().chars();
        out << "\n";
        return true;
    }

    // By step name, the ids of the partitions a new placement cuts into. place() fills it and
    // run() uses it up. Ids are kept instead of pointers, so each partition is looked up in the
    // registry when the step runs.
    std::map<std::string, std::vector<string>> interfering;

    // Clears the partitions in the step's way before its own is added, because they hold
    // components it needs. A failed partition is a printed result, not an error: the step loses
    // its placement and may be placed again.
    bool run(const std::string& name, const std::map<std::string, std::string>& named, std::string& error) {
        auto at = placed.find(name);
        if (at == placed.end()) return fail(error, "step " + name + " is not placed");
        cmVxPartition* p = at->second;
        auto user_at = named.find("user");
        const string user(user_at != named.end() ? user_at->second.c_str() : "user");
        for (const string& id : interfering[name]) {
            // The kept partitions the step breaks up are freed at its start,
            // then removed at its dispatch.
            cmVxPartition* held = registry->getPartition(id);
            // A partition that is not ready, or is destroyed already, needs no freeing and goes
            // straight to the test for removal.
            if (held->state == VX_PARTITION_READY && !held->destroyed) {
                held->reuseWeight = 1;
                held->destroyPartition();
            }
            // Partitions that were not created by us are freed at most and not removed.
            if (held->createdByUs) held->removePartition();
        }
        interfering.erase(name);
        bool ok = true;
        // A new placement is added, created and given its user. A reused partition of ours has its
        // user set instead, and one created by others keeps the users it has.
        if (!p->inDatabase) {
            ok = p->addPartition(nullptr) == 0;
            // Once the add has succeeded, a later failure must remove the partition again; after a
            // failed add there is nothing to take back.
            if (ok && (p->createPartition() != 0 || p->addUser(user) != 0)) {
                p->removePartition();
                ok = false;
            }
        } else if (p->createdByUs) {
            ok = p->setUser(user) == 0;
        }
        if (!ok) {
            out << "  run " << name << ": the partition failed, the step goes back to idle\n";
            // The pointer was copied out of the entry, so it is still good after the erase; the
            // reference is released last.
            placed.erase(at);
            p->rel_ref("TorusReplay");
            return true;
        }
        // Marks the partition as in use, and pass() carries the mark over to the registry.
        p->step = &probe;
        // Read again so that the line shows the state and users as the calls above have left them.
        p->loadResources();
        out << "  run " << name << ": partition " << p->id.chars() << " " << enum_to_string(p->state) << " users "
            << list_text(p->users) << "\n";
        return true;
    }

    // The entry leaves placed whatever follows, so a step can be ended once only and its reference
    // must be released on the way out.
    bool end(const std::string& name, bool keep, std::string& error) {
        auto at = placed.find(name);
        if (at == placed.end()) return fail(error, "step " + name + " is not placed");
        cmVxPartition* p = at->second;
        placed.erase(at);
        p->step = nullptr;
        // The registry can hold an object of its own for this id, whose step must be cleared too,
        // or it would still look in use. Finding none is no error.
        if (cmVxPartition* r = registry->findPartition(p->id)) r->step = nullptr;
        if (keep) {
            p->loadResources();
            // A kept partition that turns out not to be reusable is listed with the terminating
            // ones.
            if (!cmVxPartitionManager::isReusable(p)) registry->addTerminatingAndAvailablePartition(p->id);
            out << "  end " << name << ": partition " << p->id.chars() << " kept\n";
        } else {
            const int rc = p->destroyPartition();
            // Listed even when freeing failed; the return code changes only the printed word.
            registry->addTerminatingAndAvailablePartition(p->id);
            out << "  end " << name << ": partition " << p->id.chars() << (rc ? " not freed" : " freed") << "\n";
        }
        // Comes last, because the partition may go with this reference and its id is read until
        // here.
        p->rel_ref("TorusReplay");
        return true;
    }

    // The state receives bare pointers and ownership stays here, so detach() must run before these
    // objects are destroyed. Partitions are booted unless boot=off is given.
    bool attach(const std::map<std::string, std::string>& named, std::string& error) {
        if (!state) return fail(error, "no state to attach the torus machine to");
        if (!machine || !registry) return fail(error, "the torus machine is not loaded");
        scheduling = std::make_unique<cmVxScheduling>(state, &manager, machine.get(), registry.get());
        auto boot = named.find("boot");
        scheduling->partitionBoot = boot == named.end() || boot->second != "off";
        state->vx_manager = &manager;
        state->vx_machine = machine.get();
        state->vx_part_manager = registry.get();
        state->vx_scheduling = scheduling.get();
        // The state may have no cluster, and then only the pointers are set.
        if (QwCluster* cl = state->cluster()) {
            cl->vx_enabled = true;
            cl->vx_active = 1;
        }
        out << "torus attached" << (scheduling->partitionBoot ? "" : ", partitions not booted") << "\n";
        return true;
    }

    void detach() {
        // Does nothing when not attached, so load() and the destructor can call it without a test
        // of their own.
        if (!state || !scheduling) return;
        state->vx_scheduling = nullptr;
        state->vx_part_manager = nullptr;
        state->vx_machine = nullptr;
        state->vx_manager = nullptr;
        if (QwCluster* cl = state->cluster()) {
            cl->vx_enabled = false;
            cl->vx_active = 0;
        }
        // Destroyed after the state's pointer to it is cleared, so that the state is not left with
        // a dead one.
        scheduling.reset();
    }

    // The reuse weights the last pass gave the registry's partitions.
    void weights() {
        out << "torus weights:\n";
        // Without registered partitions the heading is all that is printed.
        if (!machine->registryPartitions) return;
        std::vector<cmVxPartition*> all(machine->registryPartitions->begin(), machine->registryPartitions->end());
        std::sort(all.begin(), all.end(), [](cmVxPartition* a, cmVxPartition* b) { return a->id < b->id; });
        for (cmVxPartition* p : all) out << "  " << p->id.chars() << " weight " << p->reuseWeight << "\n";
    }

    // Reads into a machine of its own, separate from the one that passes and placements work on.
    void show() {
        cmVxMachine target;
        Vector<string> names;
        names.insert(string("all"));
        registry->loadPartitions(&target, names);
        std::vector<VxPartition*> all;
        target.partitionList.each([&](VxPartition* p) { all.push_back(p); });
        std::sort(all.begin(), all.end(), [](VxPartition* a, VxPartition* b) { return a->id < b->id; });
        out << "torus partitions:\n";
        for (VxPartition* p : all)
            out << "  " << p->id.chars() << " " << enum_to_string(p->state) << " "
                << (p->description == cmVxPartition::OWN_DESCRIPTION ? "ours" : "other") << ": "
                << list_text(p->bpIds) << (p->small ? " node cards " + list_text(p->nodeCardIds) : std::string())
                << "\n";
    }
};

TorusReplay::TorusReplay(const std::string& base_dir, const std::string& scratch_dir, std::ostream& out,
                         cmState* state)
    : impl_(new Impl(base_dir, scratch_dir, out, state)) {}

TorusReplay::~TorusReplay() = default;

// A wrong number of words for shapes, place, run or end matches no branch, so it is reported as an
// unknown command.
bool TorusReplay::command(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                          std::string& error) {
    Impl& I = *impl_;
    if (words.size() < 2) return I.fail(error, "torus needs a command");
    const std::string& what = words[1];
    if (what == "machine") {
        if (words.size() != 3) return I.fail(error, "torus machine needs one description file");
        return I.load(words[2], error);
    }
    // load() leaves machine and registry either both set or both empty, so this one test covers
    // the registry too.
    if (!I.machine) return I.fail(error, "no torus machine is loaded");
    // Keeps the command word as element 0, which vxctl() and drain() skip: "torus drain B1" gives
    // "drain" and "B1".
    std::vector<std::string> rest(words.begin() + 1, words.end());
    if (what == "vxctl") return I.vxctl(rest, error);
    if (what == "drain") return I.drain(rest);
    if (what == "shapes" && words.size() == 3) {
        I.shapes(std::atoi(words[2].c_str()));
        return true;
    }
    if (what == "pass") {
        I.pass();
        return true;
    }
    if (what == "place" && words.size() == 3) return I.place(words[2], named, error);
    if (what == "run" && words.size() == 3) return I.run(words[2], named, error);
    // A fourth word is accepted only if it is keep, so the word count alone can serve as the flag
    // in the call.
    if (what == "end" && (words.size() == 3 || (words.size() == 4 && words[3] == "keep")))
        return I.end(words[2], words.size() == 4, error);
    if (what == "clean") {
        I.registry->garbageCollector();
        return true;
    }
    if (what == "attach") return I.attach(named, error);
    if (what == "show") {
        I.show();
        return true;
    }
    if (what == "weights") {
        I.weights();
        return true;
    }
    return I.fail(error, "unknown torus command " + what);
}
