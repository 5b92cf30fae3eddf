// The advance-reservation requests of users: make (123), remove (125),
// bind (126) and query (127).  Make and remove are answered with one reservation reason
// code (reservation_rc gives its text); the query with a count and the
// reservation records.  Who asks is what the connection proves.
#pragma once

#include "requests/NegotiatorCmd.h"
#include "requests/UserCmd.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"

class cmMachine;
class cmReservation;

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
    int makeReservation();

    int32_t start_time = 0;
    int32_t duration = 0;
    int32_t data_type = 0;
    int32_t number_of_nodes = 0;
    Vector<string> node_list{0, 5};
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
    bool duplicate = false;
    // The request left the number to the central manager (a command's
    // request): the reply carries the identifier after the code.
    bool number_assigned = false;

private:
    void reply(int32_t code);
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

    int unbind = 0;
    string reservation_id;
    string requestor;
    int isQWadmin = 0;
    cmReservation* reservation = nullptr;
};
