/*
 * Runs the job-control requests of a trace against the replay's state and prints each answer.
 * command() picks modify, preempt or start by the second word; each checks the line's form, turns
 * its words into the engine's parameters, lets the engine decide and prints the outcome. A refusal
 * by the engine is a normal result and returns true; false, with a text in error, is kept for a
 * malformed line, on which the trace stops. Steps are looked up in the shared state with a
 * reference that modify and preempt must release, and both hold the queue locks while they decide.
 */
#include "replay/JobReplay.h"

#include <strings.h>

#include <cstdlib>
#include <sstream>

#include "config/Keywords.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/RequestParms.h"
#include "model/cmJob.h"
#include "model/cmStep.h"
#include "sched/JobDecisions.h"
#include "sched/StartDecision.h"
#include "state/cmState.h"

namespace {

const char* const kWho = "JobReplay";

// The names printed after a refusal's number. A value outside the listed enumerators falls out of
// the switch and prints as "?".
const char* name_of(ModifyResult r) {
    switch (r) {
        case ModifyResult::Accepted: return "Accepted";
        case ModifyResult::NotIdle: return "NotIdle";
        case ModifyResult::NotAdministrator: return "NotAdministrator";
        case ModifyResult::NotOwner: return "NotOwner";
        case ModifyResult::NoStep: return "NoStep";
        case ModifyResult::NotRunning: return "NotRunning";
        case ModifyResult::ClassUser: return "ClassUser";
        case ModifyResult::ClassGroup: return "ClassGroup";
        case ModifyResult::WallClockReservation: return "WallClockReservation";
        case ModifyResult::Terminating: return "Terminating";
        case ModifyResult::ReservationOverlap: return "ReservationOverlap";
        case ModifyResult::VxShape: return "VxShape";
        case ModifyResult::NotTorus: return "NotTorus";
        case ModifyResult::VxSize: return "VxSize";
        case ModifyResult::VxConnection: return "VxConnection";
        case ModifyResult::VxPartition: return "VxPartition";
        case ModifyResult::VxPartitionSet: return "VxPartitionSet";
        case ModifyResult::ResourceError: return "ResourceError";
    }
    return "?";
}

const char* name_of(StartResult r) {
    switch (r) {
        case StartResult::Ok: return "Ok";
        case StartResult::ProtocolMismatch: return "ProtocolMismatch";
        case StartResult::NoStep: return "NoStep";
        case StartResult::NoIdentity: return "NoIdentity";
        case StartResult::NotAdministrator: return "NotAdministrator";
        case StartResult::BadState: return "BadState";
        case StartResult::MachineUnavailable: return "MachineUnavailable";
        case StartResult::NoInitiator: return "NoInitiator";
        case StartResult::RequirementsNotMet: return "RequirementsNotMet";
        case StartResult::BadMachineList: return "BadMachineList";
        case StartResult::InternalScheduler: return "InternalScheduler";
        case StartResult::MachineOutOfOrder: return "MachineOutOfOrder";
        case StartResult::NoAdapter: return "NoAdapter";
        case StartResult::BadProtocolCount: return "BadProtocolCount";
        case StartResult::ProtocolTwoSubsystems: return "ProtocolTwoSubsystems";
        case StartResult::UnknownProtocol: return "UnknownProtocol";
        case StartResult::ExclusiveProtocol: return "ExclusiveProtocol";
        case StartResult::UnknownSubsystem: return "UnknownSubsystem";
    }
    return "?";
}

const char* name_of(PreemptStepCheck c) {
    switch (c) {
        case PreemptStepCheck::Eligible: return "eligible";
        case PreemptStepCheck::NotPreempted: return "NotPreempted";
        case PreemptStepCheck::NotRunning: return "NotRunning";
        case PreemptStepCheck::NotPreemptable: return "NotPreemptable";
    }
    return "?";
}

// chars() is tested because building a std::string from a null pointer is undefined; null becomes
// an empty text.
std::string text_of(const string& s) { return s.chars() ? std::string(s.chars()) : std::string(); }

// A text that may be empty, as one word: "-" when empty.
std::string word_of(const string& s) { return s.length() > 0 ? text_of(s) : std::string("-"); }

// A text as one line: its last newline dropped.
std::string one_line(const string& s) {
    std::string t = text_of(s);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

// Gives the fallback only when the key is absent: a key written with nothing after its "=" yields
// an empty text.
std::string get(const std::map<std::string, std::string>& named, const char* key, const char* fallback) {
    auto it = named.find(key);
    return it == named.end() ? std::string(fallback) : it->second;
}

// The step of the id, found as the handlers find it; the index's reference
// is the caller's.
cmStep* find_step(cmState& state, const std::string& id) {
    string key(id.c_str());
    return state.global_steppath.find(&key);
}

// Compares without regard to case against the keywords of kinds 1 to 15. 0 is free to mean "no
// such kind", which modify reports as an error.
int modify_kind(const std::string& keyword) {
    for (int k = 1; k <= 15; ++k)
        if (strcasecmp(modify_kind_keyword(k), keyword.c_str()) == 0) return k;
    return 0;
}

// Lists the requirements as NAME:VALUE parted by commas, such as
// "ConsumableCpus:2,ConsumableMemory:512", or "-" when there are none, so the output always has a
// word in this place.
std::string requirements(ContextList<QwResourceReq>& reqs) {
    std::string text;
    for (UiLink<QwResourceReq>* q = reqs.list().get_head(); q; q = q->next)
        if (q->elem) text += (text.empty() ? "" : ",") + text_of(q->elem->name) + ":" + std::to_string(q->elem->value);
    return text.empty() ? "-" : text;
}

// What a kind changed, as the step now holds it.
std::string describe(cmStep* s, int kind) {
    const StepVars* v = s->stepVars();
    std::ostringstream out;
    // A range test: a change to one torus setting prints them all. It relies on the torus kinds
    // being numbered without a gap for others between the size and the requirements.
    if (kind >= QW_MODIFY_VX_SIZE && kind <= QW_MODIFY_VX_REQUIREMENTS && v) {
        out << "size " << v->vxSize << " shape " << v->vxShape.x << "x" << v->vxShape.y << "x" << v->vxShape.z
            << " connection " << v->vxConnection << " rotate " << ((v->flags & StepVars::vx_rotate) ? 1 : 0)
            << " partition " << word_of(v->vxPartition) << " requirements " << word_of(v->vxRequirements);
    } else if (kind == QW_MODIFY_WCLIMIT_ADD_MIN && v) {
        out << "wall hard " << v->wallClockLimit.hard << " soft " << v->wallClockLimit.soft;
    } else if (kind == QW_MODIFY_JOB_CLASS && v) {
        out << "class " << text_of(v->jobClass) << " sysprio " << s->q_sysprio;
    } else if (kind == QW_MODIFY_ACCOUNT_NO && v) {
        out << "account " << text_of(v->account);
    } else if (kind == QW_MODIFY_PREEMPTABLE) {
        out << "preemptable " << (s->preemptable ? 1 : 0);
    } else if (kind == QW_MODIFY_SYSPRIO) {
        out << "sysprio " << s->q_sysprio;
    } else {
        // Reached by the kinds not named above, and also by those that need StepVars when the step
        // has none. Prints each node's own requirements, then those of each of its tasks.
        for (UiLink<Node>* n = s->nodes.list().get_head(); n; n = n->next) {
            if (!n->elem) continue;
            out << "node " << requirements(n->elem->resourceReqs());
            for (UiLink<Task>* t = n->elem->tasks.list().get_head(); t; t = t->next)
                if (t->elem) out << " task " << requirements(t->elem->resourceReqs.view());
        }
    }
    return out.str();
}

// The adapter usages of a start, one per task and window: DEVICE:PROTOCOL:
// SUBSYSTEM:WINDOW each.
bool usages(const std::string& text, StartParms& parms) {
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        // "sn0:MPI:US:3" adds sn0, MPI, US and 3 to four separate lists, so entries at the same
        // position belong to one usage. The memory list gets a 0 for each usage to stay equally
        // long. Fewer than four fields fail the whole text; entries before the bad one are then
        // already in parms, which the caller drops.
        std::stringstream parts(item);
        std::string device, protocol, subsystem, window;
        if (!std::getline(parts, device, ':') || !std::getline(parts, protocol, ':') ||
            !std::getline(parts, subsystem, ':') || !std::getline(parts, window, ':'))
            return false;
        parms.devices.insert(string(device.c_str()));
        parms.protocols.insert(string(protocol.c_str()));
        parms.subsystems.insert(string(subsystem.c_str()));
        parms.windows.insert(static_cast<int>(std::strtol(window.c_str(), nullptr, 10)));
        parms.memories.insert(0ULL);
    }
    return true;
}

}  // namespace

bool JobReplay::command(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                        std::string& error) {
    // words[0] is "request" itself, so the kind of request is words[1] and its step words[2].
    const std::string what = words.size() > 1 ? words[1] : "";
    if (what == "modify") return modify(words, named, error);
    if (what == "preempt") return preempt(words, named, error);
    if (what == "start") return start(words, named, error);
    error = "request modify|preempt|start";
    return false;
}

bool JobReplay::modify(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                       std::string& error) {
    if (words.size() < 5) {
        error = "request modify STEP KIND VALUE";
        return false;
    }
    const std::string& id = words[2];
    const int kind = modify_kind(words[3]);
    if (!kind) {
        error = "no modify kind " + words[3];
        return false;
    }
    // The trace is split at blanks, so an empty value cannot be a word of its own; it is written
    // as two quotes and turned into an empty text here.
    const std::string value = words[4] == "\"\"" ? std::string() : words[4];
    QwModifyParms r(0);
    // The value goes in both as a number and as a text: "30" gives 30 and "30", while a class name
    // gives 0 and the name.
    r.setQwModifyParms(kind, std::strtoll(value.c_str(), nullptr, 10), value.c_str(), id.c_str());
    out_ << "request modify " << id << " " << words[3] << ": ";
    cmStep* step = find_step(state_, id);
    if (!step) {
        // An unknown step is answered as the engine would refuse it, not as an error in the trace,
        // so the replay goes on.
        out_ << "refused " << static_cast<int>(ModifyResult::NoStep) << " " << name_of(ModifyResult::NoStep) << "\n";
        return true;
    }
    ModifyRequester who;
    const std::string owner = step->job() ? text_of(step->job()->owner) : std::string();
    // Without user= the requester is the step's owner and may act. With user=bob on a step of
    // alice, may_act is true only if admin=1 is given too. Here admin defaults to 0, whereas
    // preempt and start default to 1.
    who.name = string(get(named, "user", owner.c_str()).c_str());
    who.administrator = get(named, "admin", "0") == "1";
    who.may_act = who.administrator || text_of(who.name) == owner;
    who.shown = who.name;
    // The queues are locked before the step, the same order as the trace's own start command;
    // taking them the other way round could deadlock. Pending status updates are processed under
    // the queue locks, ahead of the decision.
    lock_queues(state_, kWho);
    state_.processPendingStatusUpdates();
    step->contextLock();
    const ModifyOutcome out = decide_modify(state_, step, r, who);
    // Described while the step is still locked and referenced; the text is a copy, so it can be
    // printed after both are let go.
    const std::string now = out.accepted() ? describe(step, kind) : std::string();
    unlock_queues(state_, kWho);
    step->contextUnLock();
    // Comes last, since the unlock above still needs the step.
    step->rel_ref(kWho);
    if (out.accepted()) {
        out_ << (out.forward ? "forwarded" : "accepted") << ", " << now << "\n";
        return true;
    }
    out_ << "refused " << static_cast<int>(out.result) << " " << name_of(out.result) << " " << text_of(out.refused);
    // The engine's text loses its final newline here so that the answer stays on one line.
    if (out.result == ModifyResult::ResourceError) out_ << ": " << one_line(out.text);
    out_ << "\n";
    return true;
}

bool JobReplay::preempt(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                        std::string& error) {
    static const std::map<std::string, int32_t> methods = {{"su", 0}, {"vc", 1}, {"rm", 2}, {"sh", 3}, {"uh", 4}};
    if (words.size() < 3) {
        error = "request preempt STEP[,STEP...]";
        return false;
    }
    int32_t type = QwPreemptParms::PREEMPT;
    // The last of these words wins, and type=N below overrides them: "resume type=2" asks for type
    // 2. Other words are ignored.
    for (size_t i = 3; i < words.size(); ++i) {
        if (words[i] == "resume") type = QwPreemptParms::RESUME;
        else if (words[i] == "system") type = 2;
    }
    if (named.count("type")) type = static_cast<int32_t>(std::strtol(named.at("type").c_str(), nullptr, 10));
    auto m = methods.find(get(named, "method", "su"));
    if (m == methods.end()) {
        error = "method is su, vc, rm, sh or uh";
        return false;
    }
    int32_t method = m->second;
    out_ << "request preempt " << words[2] << ": ";
    // The request as a whole is checked before any step is looked up, so a refusal here leaves no
    // references to release.
    const PreemptResult asked = preempt_request_check(get(named, "admin", "1") == "1", type);
    if (asked != PreemptResult::Accepted) {
        out_ << "refused " << static_cast<int>(asked) << " Refused\n";
        return true;
    }
    std::vector<cmStep*> steps;
    std::stringstream list(words[2]);
    std::string id;
    // Unknown identifiers are skipped without a message: of "a.0,x.9,b.0" with no step x.9, two
    // steps remain. The request is refused only when none is left. A step named twice is kept
    // twice, with a reference for each.
    while (std::getline(list, id, ','))
        if (cmStep* s = find_step(state_, id)) steps.push_back(s);
    if (steps.empty()) {
        out_ << "refused " << static_cast<int>(PreemptResult::NoneKnown) << " NoneKnown\n";
        return true;
    }
    out_ << "accepted\n";
    // One hold of the queue locks covers the whole list. Each step is checked just before it is
    // acted on, so its check sees what was done to the steps ahead of it.
    lock_queues(state_, kWho);
    for (cmStep* s : steps) {
        const PreemptStepCheck check = preempt_step_check(state_, s, type);
        // A terminated step is left alone even if the check passes; its line then reads "eligible"
        // with the state unchanged.
        if (check == PreemptStepCheck::Eligible && s->state != Step::TERMINATED)
            preempt_step(state_, s, type, method, string("admin"));
        out_ << "  " << text_of(s->id()) << ": " << name_of(check) << ", " << Step::stateName(s->state) << "\n";
        s->rel_ref(kWho);
    }
    unlock_queues(state_, kWho);
    return true;
}

bool JobReplay::start(const std::vector<std::string>& words, const std::map<std::string, std::string>& named,
                      std::string& error) {
    // Either the step alone (3 words) or "on" with a machine list (5 or more): "request start j.0
    // on" has 4 words and is rejected.
    if (words.size() < 3 || (words.size() > 3 && (words[3] != "on" || words.size() < 5))) {
        error = "request start STEP [on MACHINE[,MACHINE...]]";
        return false;
    }
    StartParms parms(0);
    // The step is passed by its identifier and not looked up here, so there is no reference to
    // release; an unknown one is left for the decision to judge.
    parms.stepId = string(words[2].c_str());
    if (words.size() > 4) {
        std::stringstream list(words[4]);
        std::string name;
        while (std::getline(list, name, ',')) parms.nodeList.insert(string(name.c_str()));
    }
    if (named.count("usages") && !usages(named.at("usages"), parms)) {
        error = "usages are DEVICE:PROTOCOL:SUBSYSTEM:WINDOW[,...]";
        return false;
    }
    // Permission comes first: decide_start, which can send the start order, runs only if the
    // requester is permitted. Otherwise the first refusal is the one printed.
    StartResult result = start_permitted(state_, get(named, "admin", "1") == "1");
    if (result == StartResult::Ok) result = decide_start(state_, parms);
    // After the decision: the start order it sent comes first.
    out_ << "request start " << words[2] << ": ";
    if (result == StartResult::Ok)
        out_ << "started\n";
    else
        out_ << "refused " << static_cast<int>(result) << " " << name_of(result) << "\n";
    return true;
}
