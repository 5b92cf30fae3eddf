// The priority and favour requests: the user priority of named steps (38,
// PrioCommand: a job's owner or an administrator), favour or unfavour of
// named steps (42, OrderJobCommand) and of users (41, OrderUserCommand),
// both administrators' requests.  Each re-files the steps it changes with
// the step out of every queue its new key sorts, under "Update Queues".
#pragma once

#include <cstdint>

#include "requests/UserCmd.h"

class PrioCommand : public UserCommandBase {
public:
    PrioCommand(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~PrioCommand() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
    // The new user priority from the old: the value (kind 0) or the old
    // plus the value (kind 1), held to 0..100.
    int calc_new_prio(int old) const;

    int32_t request_value = 0;
    // The last step the selection looked at passed the permission test.
    int permitted = 0;
};

class OrderJobCommand : public UserCommandBase {
public:
    OrderJobCommand(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~OrderJobCommand() override;
    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
};

class OrderUserCommand : public UserCommandBase {
public:
    OrderUserCommand(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    ~OrderUserCommand() override;
    void do_command() override;
};
