#include "model/Status.h"

namespace {

Context* make_status() { return new Status; }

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

Element* Status::key() { return Element::allocate_string(machineName); }

int Status::matches(Element* k) {
    if (!k || k->type() != QW_STRING) return 0;
    string text;
    k->to_string(text);
    return text == machineName ? 1 : 0;
}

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
}
