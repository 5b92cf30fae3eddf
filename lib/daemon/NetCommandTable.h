// A daemon's command table: one entry per command code, indexed by the
// code.  An entry holds the name the code is registered under (what the
// "@@@ " start line and the error messages show) and the run function that
// serves a request of that code, as a rule a CommandDriver<T>::run.
//
// The daemon fills the table in its initialize hook, before any listener
// accepts a request; afterwards it is only read, so it takes no lock.  A
// code without an entry is not served: the connection that sent it is
// closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trans/Commands.h"
#include "util/QwString.h"

class Machine;
class QwStream;

// Serves one received request: the stream is positioned just after the
// command code; machine is the peer's machine record or the
// validation-failure marker; context is the framework's connection object
// (NetConnection).  Answers 1 when the connection may carry a further
// request, 0 otherwise.
typedef int (*CommandRunFn)(QwStream& stream, Machine* machine, void* context);

struct CommandEntry {
    string name;
    CommandRunFn run = nullptr;
    // Whether a local peer other than root and the daemon's own user may
    // send the code over a Unix-domain socket (a query, or administration
    // that checks its sender itself).  Codes that only the daemons of the
    // cluster send stay closed to local users.
    bool local_users = false;
    // The largest request record of this code the daemon reads from a peer
    // that may send it; 0: the process's own limit (max_request_bytes).
    // Only a code that carries a daemon's bulk data (a job list) raises it.
    std::size_t max_request_bytes = 0;
};

class NetCommandTable {
public:
    // A table of `size` entries (codes 0 .. size-1), all empty.
    explicit NetCommandTable(int size = COMMAND_TABLE_SIZE);

    int size() const { return static_cast<int>(entries_.size()); }

    // Registers code under name with its run function.  Registering a code
    // again replaces its entry.  Answers 1, or 0 (logged) for a code outside
    // the table, a null run function or an empty name.
    int set(int32_t code, const char* name, CommandRunFn run);
    // The same with the name that the system's numbering gives the code in
    // the named daemon's table; 0 (logged) when that daemon has no name for
    // the code.
    int set(int32_t code, CommandTable table, CommandRunFn run);

    // Opens a registered code to every local user (see CommandEntry).
    // Answers 1, or 0 for a code without an entry.  Registering the code
    // again closes it.
    int open_to_local_users(int32_t code);
    // Lets a request record of a registered code hold up to bytes (see
    // CommandEntry).  Answers 1, or 0 for a code without an entry.
    // Registering the code again takes the process's limit back.
    int set_request_limit(int32_t code, std::size_t bytes);
    // The largest limit any entry sets (0 when none sets one).
    std::size_t largest_request_limit() const { return largest_limit_; }

    // The entry of code when it has one (a run function), else null.
    const CommandEntry* find(int32_t code) const;
    // The entry slot of code (filled or not); null outside the table.
    CommandEntry* entry(int32_t code);

    // Number of codes with an entry.
    int registered() const;

private:
    std::vector<CommandEntry> entries_;
    std::size_t largest_limit_ = 0;
};
