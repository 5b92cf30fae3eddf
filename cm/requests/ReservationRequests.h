// The advance-reservation requests of users: make (123), remove (125),
// bind (126) and query (127).  Make and remove are answered with one reservation reason
// code (reservation_rc gives its text); the query with a count and the
// reservation records.  Who asks is what the connection proves.
#pragma once

#include "requests/NegotiatorCmd.h"
#include "requests/UserCmd.h"
#include "stream/Vector.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"

class GroupRec;
class UserRec;
class cmMachine;
class cmReservation;
class ResolvedHostList;
class VxPartition;

class MakeReservationInboundTransaction : public UserCommand {
public:
    MakeReservationInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~MakeReservationInboundTransaction() override;
    void do_command() override;

    // The steps of the request, in order; each answers 0 or stores its
    // reason code in reason_code and answers it.
    int checkRequest();
    int checkLimits();
    int selectMachines();
    int selectVexmeshResources();
    int makeReservation();

    int32_t start_time = 0;
    int32_t duration = 0;
    int32_t data_type = 0;
    string job_step;
    int32_t number_of_vx_cnodes = 0;
    int32_t number_of_nodes = 0;
    Vector<string> node_list{0, 5};
    // RESERVATION_BY_HOSTLIST: node_list looked up before the queues' lock
    // (the request's own).
    ResolvedHostList* resolved_hosts = nullptr;
    int32_t mode = 0;
    Vector<string> user_list{0, 5};
    Vector<string> group_list{0, 5};
    string qw_group;
    string owner;
    int32_t isQWadmin = 0;
    string schedd_host;
    string submit_host;
    int32_t reservation_number = 0;
    int32_t reason_code = 0;
    string reservation_id;
    SimpleVector<cmMachine*>* selected_machines = nullptr;
    // The owner's and the group's records (set by checkLimits).
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    // RESERVATION_BY_JOBSTEP: the step, with the reference its lookup took.
    cmStep* request_step = nullptr;
    bool is_vx_request = false;
    // The torus partition chosen for the reservation (one reference held).
    VxPartition* selected_vx_partition = nullptr;
    bool duplicate = false;
    // The request left the number to the central manager (a command's
    // request): the reply carries the identifier after the code.
    bool number_assigned = false;

private:
    void reply(int32_t code);
};

// Changes one reservation: its times, machines, modes, users and groups,
// owner and owning group, in one request answered with one reason code.
// The checks, the owner limits and the choice of machines change nothing;
// changeReservation applies what they allowed.
class ChangeReservationInboundTransaction : public UserCommand {
public:
    ChangeReservationInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~ChangeReservationInboundTransaction() override;
    void do_command() override;

    int receiveRequestfromAPI();
    int checkRequest();
    int checkLimits();
    int selectMachines();
    int selectVexmeshResources();
    int changeReservation();

    string reservation_id;
    int32_t start_time_change = -1;
    int32_t start_time_input = 0;
    int32_t start_time = 0;
    int32_t duration_change = -1;
    int32_t duration_input = 0;
    int32_t duration = 0;
    int32_t machine_change = -1;
    int32_t node_count_input = 0;
    int32_t number_of_nodes = 0;
    int32_t number_of_vx_cnodes = 0;
    Vector<string> node_list_input{0, 5};
    Vector<string> selected_node_list{0, 5};
    int32_t number_to_add = 0;
    int32_t number_to_delete = 0;
    int32_t number_to_select = 0;
    string job_step;
    int32_t shared_mode = -1;
    int32_t remove_on_idle_mode = -1;
    int32_t user_list_change = -1;
    Vector<string> user_list{0, 5};
    int32_t group_list_change = -1;
    Vector<string> group_list{0, 5};
    int32_t owner_change = -1;
    string new_owner;
    int32_t group_owner_change = -1;
    string new_group_owner;
    int32_t isQWadmin = 0;
    string requestor;
    int32_t reason_code = 0;
    cmReservation* reservation = nullptr;
    cmStep* request_step = nullptr;
    int32_t change_time_period = 1;
    int32_t change_machine_resources = 1;
    int32_t begin_time = 0;
    int32_t end_time = 0;
    bool is_vx_request = false;
    // The torus partition chosen for the reservation (one reference held).
    VxPartition* selected_vx_partition = nullptr;
    UserRec* new_owner_rec = nullptr;
    GroupRec* new_group_rec = nullptr;
    SimpleVector<cmMachine*>* selected_machines = nullptr;
    SimpleVector<cmMachine*>* added_machines = nullptr;
    SimpleVector<cmMachine*> machines_to_remove{0, 5};
    Vector<string> nodes_to_remove{0, 5};

private:
    void reply(int32_t code);
    // Kind 5 with a negative count: the reserved nodes to give back.
    int give_back_nodes();
};

class RemoveReservationInboundTransaction : public UserCommand {
public:
    RemoveReservationInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    ~RemoveReservationInboundTransaction() override;
    void do_command() override;
};

class QueryReservationsInboundTransaction : public UserCommand {
public:
    QueryReservationsInboundTransaction(QwStream& stream, Machine* machine) : UserCommand(stream, machine) {}
    void do_command() override;
};

// Binds the named jobs' and steps' steps to a reservation, or unbinds them.
// The reply (a reason code) goes before any step is touched.
class JobBindInboundTransaction : public UserCommandBase {
public:
    JobBindInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~JobBindInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
    // Binds (or unbinds) the selected steps under "Update Queues", each
    // coscheduled set whole or not at all; every entry's reference is
    // given back.
    void bind_steps(Vector<cmStep*>* selected);

    int unbind = 0;
    string reservation_id;
    string requestor;
    int isQWadmin = 0;
    cmReservation* reservation = nullptr;
};
