// CommandDriver<CMD>: the whole life of one received request inside a
// daemon.  A daemon's command table stores &CommandDriver<CMD>::run for the
// handler class CMD of each code; CMD derives from InboundTransAction and
// has a constructor taking (QwStream&, Machine*).
//
// run(stream, machine, context), called once per request after the command
// code has been read from stream:
//   1. builds a CMD on (stream, machine) -- also for a peer that failed
//      validation -- and takes the driver's reference on it, tracing
//      "<label>: Transaction reference count incremented to <n>" under
//      D_LOCKING;
//   2. when machine is the validation-failure marker, calls only the
//      handler's validateFailure(): nothing is counted, the context is not
//      stored, the filter is not asked and nothing is executed;
//   3. otherwise stores context in the handler, counts an inbound
//      transaction (kind 2) on machine, and asks the handler's
//      commandFilter(): nonzero refuses the request (logged under
//      D_DAEMON, nothing executed, the control lock left alone); zero
//      executes it (reExecute until it reports completion) and then gives
//      the control lock up once; a status of 0 afterwards counts a failed
//      inbound transaction (kind 3);
//   4. traces "<label>: Transaction reference count decremented to <n>"
//      and releases its reference; the handler is deleted unless someone
//      else took a reference of his own.
// The label is the full signature of the instance, e.g.
// "static int CommandDriver<CMD>::run(QwStream&, Machine*, void*) [with CMD = QueryJobs]".
//
// Result: 1 when the request ended with a good status and the stream still
// has its connection, else 0.
//
// Contract for the caller (the connection handling):
//   - machine is the peer's machine record, or VALIDATION_FAILED when the
//     peer failed validation.  A null machine is tolerated (nothing is
//     counted) but callers should pass a record.
//   - A result of 1 lets the connection carry a further request; 0 ends it.
//   - When the peer failed validation the caller closes the connection
//     after run returns, whatever run answered: validateFailure may have
//     written an answer, but an unvalidated peer never gets to send a
//     second request on the same connection.
#pragma once

#include "log/Debug.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"

template <class CMD>
class CommandDriver {
public:
    static int run(QwStream& stream, Machine* machine, void* context) {
        const char* const label = __PRETTY_FUNCTION__;

        CMD* handler = new CMD(stream, machine);
        handler->get_ref(nullptr);
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", label,
                 handler->display_ref());

        if (is_validation_failure(machine)) {
            handler->validateFailure();
        } else {
            handler->set_context(context);
            count_transaction(machine, TransActionCounter::INBOUND_TRANSACTIONS);
            if (handler->commandFilter()) {
                dprintfx(D_DAEMON | D_NLS, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
                         dprintf_command());
            } else {
                while (handler->reExecute() == 0) {
                }
                Thread::loseControl();
            }
            if (handler->status() == 0) count_transaction(machine, TransActionCounter::FAILED_INBOUND_TRANSACTIONS);
        }

        int result = 0;
        if (handler->status() != 0) result = stream.get_fd() >= 0 ? 1 : 0;

        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", label,
                 handler->display_ref() - 1);
        handler->rel_ref(nullptr);
        return result;
    }
};
