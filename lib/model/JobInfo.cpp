/*
 * Writes a job and its checkpoint data to a file and builds a job from such a file again. Writer
 * and reader route the same sequence: version, job record, five checkpoint texts, machine count,
 * then the machine entries; a change to one side needs the same change on the other. Machines are
 * tied to nodes by position in the first step's node list, so that order must survive the job
 * record's trip. The writer puts a finished file in place by renaming, and the reader hands out a
 * job only once all of it has been read and checked.
 */
#include "model/JobInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "model/Machine.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "util/QwError.h"

namespace {

// The route flag of a job record on its way to a starter: the same fields.
constexpr uint32_t kJobRoute = 0x45000080;
// No step has more machines than this; a count above it is damage.
constexpr int32_t kMostMachines = 100000;

// Gives null for a null job, a job without steps, or a first step that is not a Step; callers test
// only the result.
Step* first_step(Job* job) {
    ContextList<JobStep>::cursor_t c = nullptr;
    JobStep* js = job ? job->steps().list().next(c) : nullptr;
    return dynamic_cast<Step*>(js);
}

// One machine entry of the step as the file keeps it.
struct MachineEntry {
    // Position of the node in the step's list, counted from 0.
    int32_t node = 0;
    string name;
    int32_t instances = 1;
    string vip;
};

// The step's machines: its nodes' entries; when its nodes hold none (a
// step as its starter receives it), the machines of its statuses, one
// instance each, for its first node.
std::vector<MachineEntry> machine_entries(Step* step) {
    std::vector<MachineEntry> out;
    int32_t index = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* n = step->nodes.list().next(nc)) {
        Node::MachineList::cursor_t mc = nullptr;
        while (auto* a = n->machines.list().next(mc)) {
            MachineEntry e;
            e.node = index;
            if (a->object) e.name = a->object->name();
            if (a->attribute) {
                e.instances = a->attribute->count;
                e.vip = a->attribute->vip;
            }
            out.push_back(e);
        }
        // Counted for a node without machines too, so the positions agree with the reader's list
        // of all nodes.
        ++index;
    }
    // Without any node, the status machines would have nothing to belong to: they are given to
    // node 0, and the reader refuses a position beyond its nodes.
    if (!out.empty() || index == 0) return out;
    ContextList<Status>::cursor_t sc = nullptr;
    while (Status* st = step->machineStatus.list().next(sc)) {
        if (st->machineName.empty()) continue;
        bool seen = false;
        // Several statuses may name one machine: A, B, A gives two entries, in order of first
        // appearance.
        for (const MachineEntry& e : out) seen = seen || e.name == st->machineName;
        if (seen) continue;
        MachineEntry e;
        e.name = st->machineName;
        // The step's own machine's address is known.
        if (e.name == step->ckpt().ckptHost) e.vip = step->ckpt().ckptVip;
        out.push_back(e);
    }
    return out;
}

// Returns the code it is given, so a caller can report and leave in one statement. The QwError is
// allocated here and passes to the caller; with a null error only the code remains.
int fail(QwError** error, int code, const std::string& text) {
    if (error) *error = new QwError(1, text);
    return code;
}

}  // namespace

int qw_put_job_info(int version, const char* path, Job* job, std::string* why) {
    auto say = [why](const std::string& text) {
        if (why) *why = text;
        return -1;
    };
    if (version != QW_JOB_INFO_VERSION || !path || !*path || !job) return say("wrong arguments");
    Step* step = first_step(job);
    if (!step) return say("the job has no step");
    // The new file is built beside the target, in the same directory, as rename cannot cross file
    // systems. Until the rename, a reader of path finds the earlier file or none.
    const std::string tmp = std::string(path) + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return say(tmp + ": " + std::strerror(errno));
    // Declared outside the block because the stream ends with it, before the result is judged and
    // the file renamed.
    int ok = 0;
    {
        QwStream s(new FileDesc(fd));
        s.encode();
        int32_t v = version;
        s.set_route_flag(kJobRoute);
        Element* e = job;
        ok = s.route(v) && e->route(s);
        s.set_route_flag(0);
        std::vector<MachineEntry> entries = machine_entries(step);
        int32_t count = static_cast<int32_t>(entries.size());
        Step::CkptTexts& ck = step->ckpt();
        // Each step runs only while ok holds, so the first failure stops all further writing and
        // the temporary file is removed below.
        ok = ok && s.route(ck.ckptJobId) && s.route(ck.ckptPhysnet) && s.route(ck.ckptVmask) && s.route(ck.ckptHost) &&
             s.route(ck.ckptVip) && s.route(count);
        for (MachineEntry& e : entries)
            ok = ok && s.route(e.node) && s.route(e.name) && s.route(e.instances) && s.route(e.vip);
        // Ending the record is part of the success: a failure here also discards the file.
        ok = ok && s.endofrecord(1);
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return say(tmp + ": the job could not be written");
    }
    if (::rename(tmp.c_str(), path) != 0) {
        // The text is made before unlink, which may overwrite errno.
        const std::string text = std::string(path) + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return say(text);
    }
    return 0;
}

// The unnamed third argument has no effect. Once the arguments pass, *job is null until the very
// end, so every later failure leaves it null.
int qw_get_job_info(int version, int, const char* path, Job** job, QwError** error) {
    if (error) *error = nullptr;
    if (!job || version != QW_JOB_INFO_VERSION || !path || !*path)
        return fail(error, -1, "The job information cannot be read: wrong version or arguments.");
    *job = nullptr;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, -2, std::string("Unable to open jobinfo file ") + path + ": " + std::strerror(errno));
    QwStream s(new FileDesc(fd));
    s.decode();
    int32_t v = 0;
    // Tested before the job is decoded, so a file of another layout is turned away early.
    if (!s.route(v) || v != QW_JOB_INFO_VERSION)
        return fail(error, -3, std::string("The jobinfo file ") + path + " is not of this version.");
    s.set_route_flag(kJobRoute);
    Job* got = decode_new_job(s, "qw_get_job_info");
    s.set_route_flag(0);
    if (!got) return fail(error, -3, std::string("The jobinfo file ") + path + " does not hold a whole job.");
    Step* step = first_step(got);
    // These values stand when the job has no first step: nothing more is read and the call ends
    // with -4.
    int32_t count = -1;
    int ok = 0;
    if (step) {
        Step::CkptTexts& ck = step->ckpt();
        ok = s.route(ck.ckptJobId) && s.route(ck.ckptPhysnet) && s.route(ck.ckptVmask) && s.route(ck.ckptHost) &&
             s.route(ck.ckptVip) && s.route(count);
    }
    // The count is checked before anything is read by it.
    if (ok && (count < 0 || count > kMostMachines)) ok = 0;
    // Gathered into a vector so that an entry's node number can serve as an index.
    std::vector<Node*> nodes;
    if (ok) {
        ContextList<Node>::cursor_t nc = nullptr;
        while (Node* n = step->nodes.list().next(nc)) nodes.push_back(n);
    }
    // The nodes' machines come from the file (the job record does not
    // carry them).
    for (Node* n : nodes) {
        while (Node::MachineList::AttributedAssociation* a = n->machines.list().delete_first()) {
            delete a->attribute;
            delete a;
        }
    }
    for (int32_t i = 0; ok && i < count; ++i) {
        MachineEntry e;
        // With two nodes, positions 0 and 1 pass and 2 is refused. The sign is tested before the
        // cast, which would turn a negative number into a huge one.
        ok = s.route(e.node) && s.route(e.name) && s.route(e.instances) && s.route(e.vip) && e.node >= 0 &&
             static_cast<std::size_t>(e.node) < nodes.size() && !e.name.empty() && e.instances > 0;
        if (!ok) break;
        Machine* m = MachineIndex::current().get(e.name.chars());
        QwMachine* qm = dynamic_cast<QwMachine*>(m);
        if (!qm) {
            // The lookup's reference is given back on this path too, when the machine found is not
            // a QwMachine.
            if (m) m->rel_ref("qw_get_job_info");
            ok = 0;
            break;
        }
        NodeMachineUsage* u = nodes[static_cast<std::size_t>(e.node)]->addMachine(qm);
        // The machine index keeps the machine.
        m->rel_ref("qw_get_job_info");
        // Set after addMachine, so the values from the file are the ones that stay.
        u->count = e.instances;
        u->vip = e.vip;
    }
    if (!ok) {
        // Gives back the reference from decoding, so a job with only part of its machines is not
        // handed out.
        got->rel_ref("qw_get_job_info");
        return fail(error, -4, std::string("The checkpoint part of jobinfo file ") + path + " is damaged.");
    }
    *job = got;
    return 0;
}
