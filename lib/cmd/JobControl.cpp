#include "cmd/JobControl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"
#include "log/Debug.h"
#include "model/CmdParms.h"
#include "model/RequestParms.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "submit/Submit.h"

namespace {

constexpr int32_t kModifyCommand = 35;
constexpr int32_t kPreemptCommand = 95;

void add_error(QwError** error, const std::string& text) {
    if (!error) return;
    QwError* e = new QwError(1, text);
    *error = *error ? (*error)->chain(e) : e;
}

// Another cluster named by QW_CLUSTER_LIST: no multicluster is configured,
// so it cannot be reached from here.
bool names_other_cluster(QwError** error, const char* program) {
    const char* list = std::getenv("QW_CLUSTER_LIST");
    if (!list || !*list || isThisMyLocalCluster(string(list))) return false;
    add_error(error, std::string(program) + ": No multicluster environment found.\n");
    return true;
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

}  // namespace

int qw_modify(int version, QwError** error, QW_MODIFY_ENTRY** entries, char** steps) {
    const char* program = MyName ? MyName : "qw_modify";
    if (version != QW_API_VERSION || !entries || !entries[0] || !steps || !steps[0]) {
        add_error(error, std::string(program) + ": the modify request is incomplete.\n");
        return -1;
    }
    if (names_other_cluster(error, program)) return -1;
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
    if (!(a.route(*s) && b.route(*s))) {
        add_error(error, std::string(program) + ": the central manager refused the modify request.\n");
        return -1;
    }
    c.route(*s);
    for (int i = 0; i < acks.size() || i < ids.size(); ++i) {
        const int rc = i < acks.size() ? acks[i] : 0;
        const string id = i < ids.size() ? ids[i] : string();
        std::string line = std::string(program) + ": ";
        if (rc == -17 || rc == -18)
            line += std::string(rc == -17 ? "The class is not valid for user \"" : "The class is not valid for group \"") +
                    id.chars() + "\".\n";
        else
            line += std::string("Step ") + id.chars() + " " + refusal_text(rc) + ".\n";
        add_error(error, line);
    }
    for (int i = 0; i < texts.size(); ++i)
        if (!texts[i].empty()) add_error(error, std::string(texts[i].chars()) + (texts[i].chars()[texts[i].length() - 1] == '\n' ? "" : "\n"));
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
    std::unique_ptr<QwStream> s;
    string reason;
    if (open_central_manager(nullptr, s, reason) != QW_API_OK) {
        add_error(error, std::string(program) + ": 2512-030 Cannot connect to the central manager: " +
                             reason.chars() + ".\n");
        return 1;
    }
    s->encode();
    int32_t code = kPreemptCommand;
    if (!(s->route(code) && parms->route(*s) && s->endofrecord(1))) {
        add_error(error, std::string(program) + ": the preempt request could not be sent.\n");
        return 1;
    }
    s->decode();
    int32_t answer = 1;
    if (!s->route(answer)) {
        add_error(error, std::string(program) + ": the central manager did not answer the preempt request.\n");
        return 1;
    }
    if (answer == 0) return 0;
    add_error(error, std::string(program) +
                         ": 2512-601 Only a Queuewright administrator can preempt or resume job steps.\n");
    return -1;
}

int qw_ckpt(QW_CKPT_REQUEST* request) {
    if (!request || request->version != QW_API_VERSION || !request->step_id) return -1;
    // The checkpoint of a running step is carried out by its node; this
    // release sends no checkpoint request from the commands.
    if (QW_CKPT_ERROR* e = request->error) {
        const char* text = "The checkpoint request of a command is not served by this release.";
        e->message = ::strdup(text);
        e->message_len = static_cast<int32_t>(std::strlen(text));
        e->primary = -1;
    }
    request->result = -1;
    return -1;
}

void qw_error(QwError** error, int) {
    if (!error || !*error) return;
    for (const QwError* e = *error; e; e = e->next()) dprintfx(3, "%s", e->text().c_str());
    delete *error;
    *error = nullptr;
}
