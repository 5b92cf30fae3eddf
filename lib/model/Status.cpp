/*
 * Routes, copies and names the states of one machine's status record. A static table covers the
 * plain fields, while encode and decode treat the task count and the dispatch usage by hand, since
 * these go out only when there is something to send. The usage is shared by reference count, and
 * the destructor, decode and copyFrom all change the pointer through attachDispatchUsage, which
 * keeps the counts balanced.
 */
#include "model/Status.h"

#include "model/Usage.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

Context* make_status() { return new Status; }

// Initialising this constant is what registers the maker; nothing reads the value afterwards.
[[maybe_unused]] const int status_registered = Context::register_factory(QW_STATUS, &make_status);

}  // namespace

const FieldTable<Status>& Status::fields() {
    static const FieldTable<Status> table{
        field(QW_StatusMachine, &Status::machineName),
        field(QW_StatusState, &Status::state),
        field(QW_StatusPreviousState, &Status::previousState),
        field(QW_StatusExitStatus, &Status::exitStatus),
        field(QW_StatusMessages, &Status::messages),
        field(QW_StatusStartTime, &Status::startTime),
        field(QW_StatusEndTime, &Status::endTime),
        field(QW_StatusJobUtime, &Status::jobUtime),
        field(QW_StatusJobStime, &Status::jobStime),
        field(QW_StatusJobMaxrss, &Status::jobMaxrss),
        field(QW_StatusStarterUtime, &Status::starterUtime),
        field(QW_StatusStarterStime, &Status::starterStime),
        field(QW_StatusTaskPgid, &Status::taskPgid),
    };
    return table;
}

Status::~Status() { attachDispatchUsage(nullptr); }

void Status::attachDispatchUsage(DispatchUsage* usage) {
    if (usage == dispatch_usage_) return;
    // The new reference is taken before the old one is dropped, so the incoming usage stays alive
    // even if the old one's release lets go of other records.
    if (usage) usage->get_ref("void Status::attachDispatchUsage(DispatchUsage*)");
    if (dispatch_usage_) dispatch_usage_->rel_ref("void Status::attachDispatchUsage(DispatchUsage*)");
    dispatch_usage_ = usage;
}

int Status::encode(QwStream& stream) {
    if (!FieldRecord<Status>::encode(stream)) return 0;
    auto asked = [this](int spec) {
        // No list of wanted fields means that everything is asked for.
        const Vector<int>* wanted = wanted_specifications();
        if (!wanted) return true;
        for (int i = 0; i < wanted->size(); ++i)
            if ((*wanted)[i] == spec) return true;
        return false;
    };
    // A status without a count of its own keeps the bytes it always had.
    if (tasks > 0 && asked(QW_StatusTasks)) {
        // xdr_int works through a pointer, so the field number needs a variable of its own.
        int32_t number = QW_StatusTasks;
        if (!report_route(QW_StatusTasks, "virtual int Status::encode(QwStream&)",
                          xdr_int(stream.xdrs(), &number) && xdr_int(stream.xdrs(), &tasks)))
            return 0;
    }
    if (!dispatch_usage_ || !asked(QW_StatusDispatchUsage)) return 1;
    int32_t number = QW_StatusDispatchUsage;
    Element* usage = dispatch_usage_;
    return report_route(QW_StatusDispatchUsage, "virtual int Status::encode(QwStream&)",
                        xdr_int(stream.xdrs(), &number) && usage->route(stream));
}

int Status::decode(QW_Specification spec, QwStream& stream) {
    if (spec == QW_StatusTasks) {
        int32_t n = 0;
        // A negative count fails the record and leaves tasks as it was.
        if (!xdr_int(stream.xdrs(), &n) || n < 0) return 0;
        tasks = n;
        return 1;
    }
    if (spec != QW_StatusDispatchUsage) return FieldRecord<Status>::decode(spec, stream);
    auto* usage = new DispatchUsage;
    // This reference covers the decode. On success attachDispatchUsage adds a second and the
    // release below leaves the status with one; on failure the release gives up the only one taken
    // here.
    usage->get_ref(nullptr);
    Element* target = usage;
    const int ok = Element::route_decode(stream, target);
    if (ok) attachDispatchUsage(usage);
    usage->rel_ref(nullptr);
    return ok;
}

Element* Status::key() { return Element::allocate_string(machineName); }

int Status::matches(Element* k) {
    if (!k || k->type() != QW_STRING) return 0;
    string text;
    k->to_string(text);
    return text == machineName ? 1 : 0;
}

// Codes outside both ranges count as ended, so 0 and NONE (17) give true while PREEMPTED (18)
// gives false.
bool Status::isTerminated(int32_t code) { return !((code >= 1 && code <= 5) || (code >= 18 && code <= 20)); }

const char* Status::stateName(int32_t code) {
    switch (code) {
    case NEW: return "NEW";
    case READY: return "READY";
    case STARTED: return "STARTED";
    case RUNNING: return "RUNNING";
    case STARTING: return "STARTING";
    case COMPLETED: return "COMPLETED";
    case REJECTED: return "REJECTED";
    case LIMIT_EXCEEDED: return "LIMIT_EXCEEDED";
    case VACATED: return "VACATED";
    case NONE: return "NONE";
    case PREEMPTED: return "PREEMPTED";
    default: return "UNKNOWN";
    }
}

void Status::setMessage(const string& text, int) { messages.insert(text); }

void Status::copyFrom(const Status& o) {
    machineName = o.machineName;
    state = o.state;
    previousState = o.previousState;
    exitStatus = o.exitStatus;
    messages.clear();
    for (int i = 0; i < o.messages.size(); ++i) messages.insert(o.messages[i]);
    startTime = o.startTime;
    endTime = o.endTime;
    jobUtime = o.jobUtime;
    jobStime = o.jobStime;
    jobMaxrss = o.jobMaxrss;
    starterUtime = o.starterUtime;
    starterStime = o.starterStime;
    taskPgid = o.taskPgid;
    tasks = o.tasks;
    // Two records that share one usage, or have none, are left alone. Otherwise the source's usage
    // is duplicated, and a source without one drops the usage held here.
    if (o.dispatch_usage_ == dispatch_usage_) return;
    attachDispatchUsage(o.dispatch_usage_ ? o.dispatch_usage_->dup() : nullptr);
}
