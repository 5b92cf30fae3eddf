// The job query (31) of the scheduling daemon: qwq -x asks each daemon for
// the jobs it holds.  The answer has the form of the central manager's:
// the selected jobs (of a job named by a step identifier only its named
// steps), then an integer element, 1 when the requester is an
// administrator, and the end of the record.  A step under way carries on
// each machine's status the usage that machine's node last reported.
//
// A job's command file travels only to its owner or to an administrator.
// The requester is the user the kernel names on the Unix socket; a peer
// over TCP holds the cluster key but names no user, so it is answered the
// jobs without their files.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Schedd.h"
#include "ScheddTransactions.h"
#include "config/Security.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

namespace {

bool listed(const Vector<string>& list, const std::string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (name == list[i].chars()) return true;
    return false;
}

bool is_administrator(const std::string& user) {
    QwCluster* c = QwConfig::this_cluster;
    return c && !user.empty() && qw_user_is_administrator(string(user.c_str()), nullptr, c) == 1;
}

class JobQueryInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    ~JobQueryInbound() override {
        if (parms_) parms_->rel_ref("JobQueryInbound");
    }
    // The queue has locks of its own; a long answer must not hold up the
    // central manager's orders.
    int set_thread_control() override {
        Thread::loseControl();
        return 1;
    }
    // Of a job selected by a step identifier only the selected steps
    // travel.
    int enableRoute(Element* e) override {
        if (!e || e->sub_type() != QW_STEP || routed_.empty()) return 1;
        return routed_.count(static_cast<Step*>(e)->id().chars()) ? 1 : 0;
    }
    Vector<int>* specificationVector() override {
        return parms_ && parms_->fieldList.size() > 0 ? &parms_->fieldList : nullptr;
    }
    void do_command() override;

private:
    // Whether the step passes the query's user, class and reservation
    // selectors.
    bool step_selected(const std::string& owner, Step* s) const;
    // Sends the job; 0 when the stream failed.
    int send_job(int32_t number, const std::set<std::string>* steps);

    QueryParms* parms_ = nullptr;
    std::string requester_;
    bool admin_ = false;
    std::set<std::string> routed_;
};

bool JobQueryInbound::step_selected(const std::string& owner, Step* s) const {
    const QueryParms& q = *parms_;
    if ((q.flags & QueryParms::QUERY_USER) && !listed(q.userList, owner)) return false;
    if ((q.flags & QueryParms::QUERY_CLASS) && !(s->stepVars() && listed(q.classList, s->stepVars()->jobClass.chars())))
        return false;
    if ((q.flags & QueryParms::QUERY_RESERVATION_ID) &&
        !listed(q.reservationList, s->extrasView().reservation_id.chars()))
        return false;
    return true;
}

int JobQueryInbound::send_job(int32_t number, const std::set<std::string>* steps) {
    Schedd& d = *Schedd::theSchedd;
    Job* job = d.build_job(number, true);
    if (!job) return 1;
    std::string text;
    if ((admin_ || (!requester_.empty() && job->owner == requester_.c_str())) && d.command_file(number, text))
        job->commandFile = string(text.c_str());
    routed_.clear();
    bool any = false, all = true;
    UiLink<JobStep>* cur = nullptr;
    while (JobStep* js = job->steps().list().next(cur)) {
        Step* s = dynamic_cast<Step*>(js);
        if (!s) continue;
        const bool take = steps ? steps->count(s->id().chars()) > 0 : step_selected(job->owner.chars(), s);
        if (!take) {
            all = false;
            continue;
        }
        any = true;
        routed_.insert(s->id().chars());
    }
    if (all) routed_.clear();
    int ok = 1;
    if (any) {
        stream_->set_route_flag(0x3100001f);
        ok = job->route(*stream_);
        stream_->set_route_flag(0);
        if (!ok) dprintfx(D_ALWAYS, "Cannot send job %s\n", job->name().chars());
    }
    routed_.clear();
    job->rel_ref("JobQueryInbound");
    return ok;
}

void JobQueryInbound::do_command() {
    const NetConnection* c = static_cast<const NetConnection*>(context());
    if (!c || !(c->has_peer_cred || (c->validated && c->kind() == Socket::STREAM_INET))) {
        dprintfx(D_ALWAYS, "Job query from %s refused: the peer is not authenticated.\n",
                 c ? c->peer_text.chars() : "an unknown peer");
        status_ = 0;
        return;
    }
    if (c->has_peer_cred) requester_ = c->peer_cred.user.chars();
    admin_ = is_administrator(requester_);

    QwStream& s = *stream_;
    parms_ = new QueryParms(0);
    parms_->get_ref("JobQueryInbound");
    s.decode();
    Element* e = parms_;
    if (!Element::route_decode(s, e) || e != parms_) {
        if (e && e != parms_) Element::discard(e);
        dprintfx(D_ALWAYS, "Job query from %s refused: the query record cannot be read.\n", c->peer_text.chars());
        status_ = 0;
        return;
    }
    s.skiprecord();
    const QueryParms& q = *parms_;
    dprintfx(D_FULLDEBUG, "Job query by %s from %s.\n", requester_.empty() ? "a peer daemon" : requester_.c_str(),
             c->peer_text.chars());

    const std::string prefix = Schedd::theSchedd->host() + ".";
    s.encode();
    int ok = 1;
    if (q.jobList.size() > 0 || q.stepList.size() > 0) {
        // Named jobs whole, named steps alone, in the order the queue
        // holds them; names of other daemons' jobs find nothing here.
        std::set<std::string> jobs, steps;
        for (int i = 0; i < q.jobList.size(); ++i) jobs.insert(q.jobList[i].chars());
        for (int i = 0; i < q.stepList.size(); ++i) steps.insert(q.stepList[i].chars());
        for (const auto& j : Schedd::theSchedd->queued_owners()) {
            if (!ok) break;
            const std::string id = prefix + std::to_string(j.first);
            if (jobs.count(id)) {
                ok = send_job(j.first, nullptr);
                continue;
            }
            std::set<std::string> mine;
            for (auto it = steps.lower_bound(id + "."); it != steps.end() && it->compare(0, id.size() + 1, id + ".") == 0;
                 ++it)
                mine.insert(*it);
            if (!mine.empty()) ok = send_job(j.first, &mine);
        }
    } else {
        for (const auto& j : Schedd::theSchedd->queued_owners()) {
            if (!ok) break;
            if ((q.flags & QueryParms::QUERY_USER) && !listed(q.userList, j.second)) continue;
            ok = send_job(j.first, nullptr);
        }
    }
    IntegerElement end(admin_ ? 1 : 0);
    status_ = ok && end.route(s) && s.endofrecord(1);
    if (!status_) dprintfx(D_ALWAYS, "The answer to a job query could not be sent.\n");
}

}  // namespace

void register_job_query_command(Schedd& p) {
    p.registerCommand(31, "QueryJobs", &CommandDriver<JobQueryInbound>::run);
    // Every local user may ask (qwq -x); the kernel names the user, and
    // only a job's owner or an administrator is sent its command file.
    p.commandTable()->open_to_local_users(31);
}
