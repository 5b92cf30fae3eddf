// The user commands the central manager serves for the query programs and
// for the remove and hold programs: the job query (31, and the scheduling
// daemon's 147), the machine query (32), the cluster query (18), remove
// (39) and hold (40).
//
// Who asks is what the connection proves, never a name the request
// carries: on the Unix socket the kernel's word for the peer process's
// user; over TCP the user of a signed credential that follows the request
// record, checked with the cluster key (a TCP request without a valid one
// has no user, and may act on no step).
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "record/Element.h"
#include "requests/NegotiatorCmd.h"
#include "stream/NetStream.h"
#include "stream/Vector.h"
#include "util/QwString.h"

class cmStep;
class Element;
class Job;
class OrderAcks;
class QueryParms;

// The user proved by the request's connection; empty when none.  For TCP
// the credential is read from the stream, which must be decoding.
string authenticated_requester(InboundTransAction& t);
// 1 when user is an administrator under the cluster's security mechanism
// (config/Security.h): a member of the DCE or Unix administrators' group, or
// one of QWRT_ADMIN.
int user_is_administrator(const string& user);
// How a refusal's log line names the requester: "with DCE id <principal>"
// under DCE, "with CSVKSEC identity <user>" under CSVKSEC when
// csvk_identity, else the user ("(unknown)" when empty).
string requester_name(const string& user, bool csvk_identity);
// 1 when user may act on the step: its job's owner or an administrator.
int check_permission(const string& user, cmStep* step);

// A request record decoded from the stream, held for the length of the
// request.
template <class R>
class Request {
public:
    Request() : r_(new R(0)) { r_->get_ref(nullptr); }
    ~Request() { r_->rel_ref(nullptr); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    int decode(QwStream& s) {
        s.decode();
        Element* e = r_;
        return Element::route_decode(s, e);
    }
    R* operator->() const { return r_; }
    R& operator*() const { return *r_; }

private:
    R* r_;
};

// The services the handlers share: scans of the named lists into a vector
// of referenced steps, the reply of the jobs of selected steps, and the
// ending integer of a query reply.
class UserCommandBase : public UserCommand {
public:
    UserCommandBase(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}

    void scan_cmdjoblist(Vector<cmStep*>* steps);
    void scan_cmdsteplist(Vector<cmStep*>* steps);
    void scan_userlist(Vector<cmStep*>* steps);
    void scan_hostlist(Vector<cmStep*>* steps);
    // Every step whose group (class) is named in grouplist (classlist), up
    // to its first empty name, once per name it matches, each with a
    // reference; no check_step.
    void scan_grouplist(Vector<cmStep*>* steps);
    void scan_classlist(Vector<cmStep*>* steps);
    // Every step of every job of the job index, in the index's order and
    // each job's step order, without references and without check_step:
    // the caller keeps the steps alive by other means.
    void scan_joblist(Vector<cmStep*>* steps);
    int route_joblist(Vector<cmStep*>* steps);
    // The job of each step, once per step, on the request's stream (which
    // encodes); 1, or 0 after the first that could not be sent.
    int route_steplist(Vector<cmStep*>* steps);
    // The selection of remove and hold: by users (with the host filter when
    // hosts are named too), else by jobs and steps (likewise), else by the
    // hosts' scheduling daemons.  0 when the request names nothing.
    int select_named_steps(Vector<cmStep*>* steps);
    void release_refs(Vector<cmStep*>* steps);
    void send_ending_integer();
    // The step passes the host filter (when it is on): its job's
    // scheduling-daemon host is in hostlist.
    int passes_host_filter(cmStep* step);
    // The orders to the steps' scheduling daemons this request sent
    // (queue_step_order with order_acks()), and the wait for them before
    // the requester is told its request was taken: true when every one is
    // on the scheduling daemon's disk.  Called holding no queue or step
    // lock; gives up the control lock, which the orders' sending needs.
    const std::shared_ptr<OrderAcks>& order_acks();
    bool orders_kept();

    string user_name;
    Vector<string> userlist{0, 5};
    Vector<string> hostlist{0, 5};
    Vector<string> steplist{0, 5};
    Vector<string> joblist{0, 5};
    Vector<string> classlist{0, 5};
    Vector<string> grouplist{0, 5};
    Vector<string> reservation_list{0, 5};
    std::unordered_set<std::string> routed_step_ids;
    int request_flags = 0;
    int step_found = 0;
    int host_filter = 0;
    // Over the whole selection of a remove or hold: a named step was found
    // (it passed the host filter), and one of those the requester may act on.
    int any_found = 0;
    int any_permitted = 0;

private:
    std::shared_ptr<OrderAcks> order_acks_;
};

// The answers of remove and hold: taken; the requester may act on none of
// the named steps; nothing the request names is known here.
constexpr int32_t kUserCmdTaken = 0;
constexpr int32_t kUserCmdRefused = -1;
constexpr int32_t kUserCmdNoneFound = -2;
// The request's orders could not be made durable in time: the requester is
// told it was not sent (some of its changes may still come to pass).
constexpr int32_t kUserCmdNotKept = -3;

class QueryJobs : public UserCommandBase {
public:
    QueryJobs(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    int set_thread_control() override { return negotiator_give_up_control(); }
    void do_command() override;
    int enableRoute(Element* e) override;
    int check_step(cmStep* step) override;
    int check_job(Job* job);
    int validateFailure() override;
    // The fields the requester asked for; null (every field) when it named
    // none.
    Vector<int>* specificationVector() override { return fields_.size() > 0 ? &fields_ : nullptr; }

private:
    // Every step of every job, for the route code of the request.
    void send_all_steps(int32_t code);
    // The steps the request selects, each with a reference.
    void select_steps(Vector<cmStep*>& selected);
    // Whether the step meets the request's host, user, class, reservation
    // and torus criteria.
    bool meets_criteria(cmStep* step);

    bool all_ = false;
    Vector<int> fields_{0, 8};
};

class QueryMachines : public UserCommandBase {
public:
    QueryMachines(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    int set_thread_control() override { return negotiator_give_up_control(); }
    void do_command() override;
    static int send_status_all(cmMachine* machine, void* query);
};

class QueryClusters : public UserCommandBase {
public:
    QueryClusters(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    void do_command() override;
    static int send_status_all(cmMachine* machine, void* query);

    // The query asked for the floating resources (requests/ClusterResources.h).
    bool floating = false;
};

class RemoveCommand : public UserCommandBase {
public:
    RemoveCommand(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    int permission_ok = 0;
};

class HoldCommand : public UserCommandBase {
public:
    HoldCommand(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~HoldCommand() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    int cmd_type = 0;
};
