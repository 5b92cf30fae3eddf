#include "cmd/JobControl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "cmd/RemoteCommand.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/CkptRecords.h"
#include "model/CmdParms.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "submit/Submit.h"

namespace {

constexpr int32_t kModifyCommand = 35;
constexpr int32_t kPreemptCommand = 95;
constexpr int32_t kMoveJobCommand = 143;

void add_error(QwError** error, const std::string& text) {
    if (!error) return;
    QwError* e = new QwError(1, text);
    *error = *error ? (*error)->chain(e) : e;
}

const char* refusal_text(int code) {
    switch (code) {
        case -12: return "is not in an idle-like state";
        case -13: return "cannot be changed so: the requester is not a Queuewright administrator";
        case -14: return "cannot be changed by a user who does not own it";
        case -15: return "does not exist";
        case -16: return "is not in a running-like state";
        case -17: return "is not a user the class is valid for";
        case -18: return "is not a group the class is valid for";
        case -19: return "would overlap with a reservation if its wall clock limit were extended";
        case -20: return "is in a terminating state";
        case -21: return "cannot be made non preemptable because it overlaps with a reservation";
        case -22: return "cannot take that VX_SHAPE";
        case -23: return "is not a step of the torus machine";
        case -24: return "cannot take that VX_SIZE";
        case -25: return "cannot take that VX_CONNECTION";
        case -26: return "cannot take an empty VX_PARTITION";
        case -27: return "names a partition: VX_CONNECTION, VX_ROTATE and VX_REQUIREMENTS cannot change";
        case -28: return "cannot take the change";
        case -29: return "cannot take that change on this cluster";
        default: return "was not changed";
    }
}

// The lines of a modify request the central manager refused: one for each
// reason code with its identifier, then its texts; one line of its own when
// the lists could not be read or say nothing.
void add_modify_refusal(QwError** error, const char* program, bool read, const Vector<int>& acks,
                        const Vector<string>& ids, const Vector<string>& texts) {
    bool said = false;
    for (int i = 0; read && (i < acks.size() || i < ids.size()); ++i) {
        const int rc = i < acks.size() ? acks[i] : 0;
        const string id = i < ids.size() ? ids[i] : string();
        std::string line = std::string(program) + ": ";
        if (rc == -17 || rc == -18)
            line += std::string(rc == -17 ? "The class is not valid for user \"" : "The class is not valid for group \"") +
                    id.chars() + "\".\n";
        else
            line += std::string("Step ") + id.chars() + " " + refusal_text(rc) + ".\n";
        add_error(error, line);
        said = true;
    }
    for (int i = 0; read && i < texts.size(); ++i)
        if (!texts[i].empty()) {
            add_error(error, std::string(texts[i].chars()) + (texts[i].chars()[texts[i].length() - 1] == '\n' ? "" : "\n"));
            said = true;
        }
    if (!said) add_error(error, std::string(program) + ": the central manager refused the modify request.\n");
}

// Sends the request record under code to the central manager and reads its
// integer answer; false, with the error added, when either fails.
bool exchange_with_central_manager(const char* program, const char* what, int32_t code, Context& parms,
                                   QwError** error, int32_t& answer) {
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_central_manager(nullptr, s, reason) != QW_API_OK) {
        add_error(error, std::string(program) + ": 2512-030 Cannot connect to the central manager: " +
                             reason.chars() + ".\n");
        return false;
    }
    s->encode();
    if (!(s->route(code) && parms.route(*s) && s->endofrecord(1))) {
        add_error(error, std::string(program) + ": the " + what + " request could not be sent.\n");
        return false;
    }
    s->decode();
    if (!s->route(answer)) {
        add_error(error, std::string(program) + ": the central manager did not answer the " + what + " request.\n");
        return false;
    }
    return true;
}

}  // namespace

int qw_modify(int version, QwError** error, QW_MODIFY_ENTRY** entries, char** steps) {
    const char* program = MyName ? MyName : "qw_modify";
    if (version != QW_API_VERSION || !entries || !entries[0] || !steps || !steps[0]) {
        add_error(error, std::string(program) + ": the modify request is incomplete.\n");
        return -1;
    }
    // QW_CLUSTER_LIST naming another cluster of the multicluster: the
    // request goes to that cluster's central manager.
    ApiProcess::create(1);
    const char* list = std::getenv("QW_CLUSTER_LIST");
    const string cluster(list ? list : "");
    const bool remote = !isThisMyLocalCluster(cluster);
    const QW_MODIFY_ENTRY& e = *entries[0];
    long long number = 0;
    const char* text = nullptr;
    if (modify_kind_has_text(e.op)) {
        text = static_cast<const char*>(e.value);
    } else if (e.op == QW_MODIFY_CONSUMABLE_MEMORY) {
        number = e.value ? *static_cast<const int64_t*>(e.value) : 0;
    } else {
        number = e.value ? *static_cast<const int32_t*>(e.value) : 0;
    }
    QwModifyParms* parms = new QwModifyParms(0);
    parms->get_ref("qw_modify");
    std::unique_ptr<QwModifyParms, void (*)(QwModifyParms*)> hold(parms,
                                                                  [](QwModifyParms* p) { p->rel_ref("qw_modify"); });
    if (parms->setQwModifyParms(e.op, number, text, steps[0]) != 0) {
        add_error(error, std::string(program) + ": the modify request names no valid change.\n");
        return -1;
    }
    if (remote) {
        RemoteAnswer a;
        if (!send_remote_request(kModifyCommand, parms, cluster, a)) {
            add_error(error, std::string(program) + ": " + a.reason + "\n");
            return -1;
        }
        if (a.answer == 0) return 0;
        add_modify_refusal(error, program, true, a.acks, a.ids, a.texts);
        return -1;
    }
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_central_manager(nullptr, s, reason) != QW_API_OK) {
        add_error(error, std::string(program) + ": 2512-030 Cannot connect to the central manager: " +
                             reason.chars() + ".\n");
        return -1;
    }
    s->encode();
    int32_t code = kModifyCommand;
    if (!(s->route(code) && parms->route(*s) && s->endofrecord(1))) {
        add_error(error, std::string(program) + ": the modify request could not be sent.\n");
        return -1;
    }
    s->decode();
    int32_t answer = 1;
    if (!s->route(answer)) {
        add_error(error, std::string(program) + ": the central manager did not answer the modify request.\n");
        return -1;
    }
    if (answer == 0) return 0;
    s->skiprecord();
    Vector<int> acks(0, 5);
    Vector<string> ids(0, 5), texts(0, 5);
    ArrayElement a(QW_INTEGER, &acks, 0), b(QW_STRING, &ids, 0), c(QW_STRING, &texts, 0);
    const bool read = a.route(*s) && b.route(*s);
    if (read) c.route(*s);
    add_modify_refusal(error, program, read, acks, ids, texts);
    return -1;
}

int preemptMethodEnum(const char* name) {
    static const char* const names[] = {"su", "vc", "rm", "sh", "uh"};
    if (!name) return -1;
    for (int i = 0; i < 5; ++i)
        if (strcasecmp(name, names[i]) == 0) return i;
    return -1;
}

int qw_preempt_jobs(int version, QwError** error, QW_PREEMPT_REQUEST** requests) {
    const char* program = MyName ? MyName : "qw_preempt_jobs";
    if (version != QW_API_VERSION || !requests || !requests[0]) {
        add_error(error, std::string(program) + ": the preempt request is incomplete.\n");
        return 1;
    }
    const QW_PREEMPT_REQUEST& r = *requests[0];
    QwPreemptParms* parms = new QwPreemptParms(0);
    parms->get_ref("qw_preempt_jobs");
    std::unique_ptr<QwPreemptParms, void (*)(QwPreemptParms*)> hold(
        parms, [](QwPreemptParms* p) { p->rel_ref("qw_preempt_jobs"); });
    parms->type = r.resume ? QwPreemptParms::RESUME : QwPreemptParms::PREEMPT;
    parms->method = r.method < 0 ? 0 : r.method;
    for (int i = 0; r.users && r.users[i]; ++i) parms->userList.insert(string(r.users[i]));
    for (int i = 0; r.hosts && r.hosts[i]; ++i) parms->hostList.insert(string(r.hosts[i]));
    // A word of three parts names a step, one of two a job.
    for (int i = 0; r.jobs && r.jobs[i]; ++i) {
        const char* w = r.jobs[i];
        int dots = 0;
        for (const char* p = w; *p; ++p) dots += *p == '.';
        if (dots >= 2)
            parms->stepList.insert(string(w));
        else
            parms->jobList.insert(string(w));
    }
    int32_t answer = 1;
    if (!exchange_with_central_manager(program, "preempt", kPreemptCommand, *parms, error, answer)) return 1;
    if (answer == 0) return 0;
    if (answer == -2) {
        // None of the named jobs and steps is known to the central manager.
        for (int i = 0; i < parms->jobList.size(); ++i)
            add_error(error, std::string(program) + ": Job " + parms->jobList[i].chars() + " does not exist.\n");
        for (int i = 0; i < parms->stepList.size(); ++i)
            add_error(error, std::string(program) + ": Step " + parms->stepList[i].chars() + " does not exist.\n");
        return -2;
    }
    add_error(error, std::string(program) +
                         ": 2512-601 Only a Queuewright administrator can preempt or resume job steps.\n");
    return -1;
}

int qw_move_job(int version, QwError** error, QW_MOVE_JOB_REQUEST** requests) {
    const char* program = MyName ? MyName : "qw_move_job";
    if (version != QW_API_VERSION || !requests || !requests[0] || !requests[0]->cluster || !requests[0]->job_id ||
        !*requests[0]->cluster || !*requests[0]->job_id) {
        add_error(error, std::string(program) + ": the move request is incomplete.\n");
        return 1;
    }
    const QW_MOVE_JOB_REQUEST& r = *requests[0];
    ApiProcess::create(1);
    QwCluster* cl = QwConfig::this_cluster;
    QwMCluster* mc = cl ? cl->getMCluster() : nullptr;
    if (!mc) {
        add_error(error, std::string(program) + ": No multicluster environment found.\n");
        return -3;
    }
    const bool known = mc->member(string(r.cluster)) != nullptr;
    const bool self = mc->name == string(r.cluster);
    mc->rel_ref();
    if (self) {
        add_error(error, std::string(program) + ": Job " + r.job_id + " is already on cluster " + r.cluster + ".\n");
        return -3;
    }
    if (!known) {
        add_error(error, std::string(program) + ": Cluster " + r.cluster + " is not a cluster of the multicluster.\n");
        return -3;
    }
    QwMoveJobParms* parms = new QwMoveJobParms(0);
    parms->get_ref("qw_move_job");
    std::unique_ptr<QwMoveJobParms, void (*)(QwMoveJobParms*)> hold(
        parms, [](QwMoveJobParms* p) { p->rel_ref("qw_move_job"); });
    parms->jobId = string(r.job_id);
    parms->clusterName = string(r.cluster);
    int32_t answer = 1;
    if (!exchange_with_central_manager(program, "move", kMoveJobCommand, *parms, error, answer)) return 1;
    if (answer == 0) return 0;
    if (answer == -1)
        add_error(error, std::string(program) + ": Only a Queuewright administrator can move a job.\n");
    else if (answer == -2)
        add_error(error, std::string(program) + ": Job " + r.job_id + " does not exist.\n");
    else
        add_error(error, std::string(program) + ": the central manager refused the move request.\n");
    return answer;
}

std::string ckpt_step_host(const char* step_id) {
    if (!step_id) return std::string();
    const std::string id = step_id;
    const std::size_t last = id.rfind('.');
    if (last == std::string::npos || last == 0) return std::string();
    const std::size_t before = id.rfind('.', last - 1);
    if (before == std::string::npos || before == 0 || before + 1 == last || last + 1 == id.size())
        return std::string();
    for (std::size_t i = before + 1; i < id.size(); ++i)
        if (i != last && (id[i] < '0' || id[i] > '9')) return std::string();
    return id.substr(0, before);
}

namespace {

// Fills the request's error record: the text and its length, the codes.
int ckpt_failed(QW_CKPT_REQUEST* request, int code, const std::string& text) {
    if (QW_CKPT_ERROR* e = request->error) {
        std::free(e->message);
        e->message = ::strdup(text.c_str());
        e->message_len = static_cast<int32_t>(text.size());
        e->primary = code;
        e->secondary_hi = 0;
        e->secondary_lo = 0;
    }
    request->result = -1;
    return code;
}

// One answer of the scheduling daemon: an integer and a text.
bool read_ckpt_answer(QwStream& s, int32_t& value, string& text) {
    s.decode();
    return s.route(value) && s.route(text) && s.skiprecord();
}

}  // namespace

int qw_ckpt(QW_CKPT_REQUEST* request) {
    if (!request || request->version != QW_API_VERSION || !request->step_id) return -1;
    const char* program = MyName ? MyName : "qw_ckpt";
    request->result = -1;
    const std::string host = ckpt_step_host(request->step_id);
    if (host.empty())
        return ckpt_failed(request, -1,
                           std::string(program) + ": " + request->step_id +
                               " is not a job step identifier (host.jobid.stepid).");
    if (request->kind < 0 || request->kind > 2)
        return ckpt_failed(request, -1, std::string(program) + ": the checkpoint request names no valid action.");
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_schedd(host.c_str(), s, reason) != QW_API_OK)
        return ckpt_failed(request, -1,
                           std::string(program) + ": Cannot connect to the scheduling daemon on " + host +
                               ": " + reason.chars() + ".");
    CkptOrderParms* order = new CkptOrderParms;
    order->get_ref("qw_ckpt");
    std::unique_ptr<CkptOrderParms, void (*)(CkptOrderParms*)> hold(order,
                                                                    [](CkptOrderParms* p) { p->rel_ref("qw_ckpt"); });
    order->stepId = request->step_id;
    order->kind = CkptOrderParms::KIND_CKPT;
    s->encode();
    int32_t code = CKPT_REQUEST_COMMAND, after = request->kind, wait = request->wait ? 1 : 0;
    Element* e = order;
    if (!(s->route(code) && e->route(*s) && s->route(after) && s->route(wait) && s->endofrecord(1)))
        return ckpt_failed(request, -1, std::string(program) + ": the checkpoint request could not be sent.");
    int32_t answer = -1;
    string text;
    if (!read_ckpt_answer(*s, answer, text))
        return ckpt_failed(request, -1,
                           std::string(program) + ": the scheduling daemon did not answer the checkpoint request.");
    if (answer == CKPT_ANSWER_NOT_KNOWN) return ckpt_failed(request, CKPT_ANSWER_NOT_KNOWN, text.chars());
    if (answer != 0) return ckpt_failed(request, -1, text.chars());
    if (!wait) {
        request->result = 0;
        return 0;
    }
    // The checkpoint runs on the step's node; the daemon answers when it
    // is over, at the latest after its own bound.
    s->set_timeout(CKPT_REQUEST_WAIT_S + 60);
    int32_t outcome = CKPT_OUTCOME_UNKNOWN;
    if (!read_ckpt_answer(*s, outcome, text)) {
        request->result = 0;
        return 1;
    }
    if (outcome == CKPT_OUTCOME_UNKNOWN) {
        request->result = 0;
        return 1;
    }
    if (outcome != CKPT_OUTCOME_TAKEN) {
        // Sent and answered: the call succeeded, the checkpoint did not.
        ckpt_failed(request, -1, text.chars());
        return 0;
    }
    request->result = 0;
    return 0;
}

void qw_error(QwError** error, int) {
    if (!error || !*error) return;
    for (const QwError* e = *error; e; e = e->next()) dprintfx(3, "%s", e->text().c_str());
    delete *error;
    *error = nullptr;
}
