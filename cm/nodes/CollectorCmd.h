// The collector requests: the node daemons' machine updates (20), adapter
// lists (120) and shutdown notices (27); the scheduling daemons' machine
// updates (19, 23), resets (22) and shutdown notices (24); a machine's
// report of the daemons it runs (169).
//
// Every one of them speaks for the machine of the peer that authenticated
// the connection, and for no other: the handler works on the central
// manager's record of that host (from the machine index), a record that
// names another machine does not decode into it, and only that machine is
// marked as heard from.  A peer the central manager holds no machine for
// is refused.
//
// 19, 20 and 120 receive the rest of the request as one counted buffer and
// queue a local transaction on the machine's local queue, whose thread
// decodes it, so the updates of one machine are applied one at a time in
// arrival order.
#pragma once

#include "model/AdapterManager.h"
#include <cstdint>

#include "core/MachineQueues.h"
#include "core/DaemonTransactions.h"
#include "trans/TransAction.h"

class cmMachine;
class MachineQueue;

// The central manager's record of the authenticated peer machine, with a
// reference for the caller; null when the peer failed validation or the
// central manager holds no machine of that name.
cmMachine* collector_machine(Machine* peer);

// A collector request with the machine it speaks for.
class CollectorTransaction : public InboundColTransAction {
public:
    CollectorTransaction(QwStream& stream, Machine* machine);
    ~CollectorTransaction() override;
    // Marks the machine as heard from.
    void log_trans_start() override;
    // The authenticated machine; null when the request is refused.
    cmMachine* cm_machine() const { return cm_machine_; }

protected:
    // Refuses the request when there is no machine (logged); 1 when the
    // handler may go on.
    int have_machine(const char* what);

private:
    cmMachine* cm_machine_;
};

// A counted buffer decoded later on the machine's local queue.
class BufferedUpdateTransaction : public OutboundTransAction {
public:
    BufferedUpdateTransaction(int32_t code, cmMachine* machine, char* bytes, unsigned int size);
    ~BufferedUpdateTransaction() override;
    void do_command() override;

protected:
    virtual void apply(QwStream& stream) = 0;
    cmMachine* target_;

private:
    char* bytes_;
    unsigned int size_;
};

class StartdInfoLocalTransaction : public BufferedUpdateTransaction {
public:
    StartdInfoLocalTransaction(cmMachine* m, char* bytes, unsigned int size)
        : BufferedUpdateTransaction(20, m, bytes, size) {}
    int set_thread_control() override { return negotiator_give_up_control(); }

protected:
    void apply(QwStream& stream) override;
};

class ScheddInfoLocalTransaction : public BufferedUpdateTransaction {
public:
    ScheddInfoLocalTransaction(cmMachine* m, char* bytes, unsigned int size)
        : BufferedUpdateTransaction(19, m, bytes, size) {}

protected:
    void apply(QwStream& stream) override;
};

// Marks each switch adapter of an adapter manager's walk as belonging to
// the generation given (the one before the current: not current until a
// report renews it), and goes on.
class NotCurrentAdapters : public QwAdapterManager::Functor {
public:
    explicit NotCurrentAdapters(int32_t generation) : generation_(generation) {}
    int operator()(QwSwitchAdapter* adapter) override {
        adapter->set_config_generation(generation_);
        return 1;
    }

private:
    int32_t generation_;
};

class SendAllAdaptersLocalTransaction : public BufferedUpdateTransaction {
public:
    SendAllAdaptersLocalTransaction(cmMachine* m, char* bytes, unsigned int size)
        : BufferedUpdateTransaction(120, m, bytes, size) {}
    int set_thread_control() override { return negotiator_give_up_control(); }

protected:
    void apply(QwStream& stream) override;
};

class StartdInfoInboundTransaction : public CollectorTransaction {
public:
    using CollectorTransaction::CollectorTransaction;
    int set_thread_control() override { return negotiator_give_up_control(); }
    void do_command() override;
};

class ScheddInfoInboundTransaction : public CollectorTransaction {
public:
    using CollectorTransaction::CollectorTransaction;
    int set_thread_control() override { return negotiator_give_up_control(); }
    void do_command() override;
};

class SendAllAdaptersInboundTransaction : public CollectorTransaction {
public:
    using CollectorTransaction::CollectorTransaction;
    int set_thread_control() override { return negotiator_give_up_control(); }
    void do_command() override;
};

class ScheddInfoCommand : public CollectorTransaction {
public:
    using CollectorTransaction::CollectorTransaction;
    void do_command() override;
};

class ScheddShutdownCommand : public CollectorTransaction {
public:
    using CollectorTransaction::CollectorTransaction;
    void do_command() override;
};

class StartdShutdownCommand : public CollectorTransaction {
public:
    using CollectorTransaction::CollectorTransaction;
    void do_command() override;
};

class ScheddResetCommand : public CollectorTransaction {
public:
    using CollectorTransaction::CollectorTransaction;
    void do_command() override;
};

class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
