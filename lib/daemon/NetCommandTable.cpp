/*
 * Holds the command entries in a vector whose size is fixed at construction and whose index is the
 * command code. A slot counts as filled when its run pointer is set, which is what find,
 * registered and the two calls that adjust an entry test. The set that takes a table looks up the
 * name and hands over to the other set.
 */
#include "daemon/NetCommandTable.h"

#include "log/Debug.h"

// A negative size gives an empty table, in which every code is out of range.
NetCommandTable::NetCommandTable(int size) : entries_(size > 0 ? static_cast<std::size_t>(size) : 0) {}

int NetCommandTable::set(int32_t code, const char* name, CommandRunFn run) {
    if (code < 0 || code >= size()) {
        dprintfx(D_ALWAYS, "Command code %d is outside the command table (0 to %d); not registered.\n",
                 code, size() - 1);
        return 0;
    }
    if (!run || !name || !*name) {
        dprintfx(D_ALWAYS, "Command code %d needs a name and a run function; not registered.\n", code);
        return 0;
    }
    CommandEntry& e = entries_[static_cast<std::size_t>(code)];
    e.name = name;
    e.run = run;
    // Registering resets both options, so open_to_local_users and set_request_limit have to be
    // called after set.
    e.local_users = false;
    e.max_request_bytes = 0;
    return 1;
}

int NetCommandTable::set_request_limit(int32_t code, std::size_t bytes) {
    CommandEntry* e = entry(code);
    if (!e || !e->run) return 0;
    e->max_request_bytes = bytes;
    if (bytes > largest_limit_) largest_limit_ = bytes;
    return 1;
}

int NetCommandTable::open_to_local_users(int32_t code) {
    CommandEntry* e = entry(code);
    if (!e || !e->run) return 0;
    e->local_users = true;
    return 1;
}

int NetCommandTable::set(int32_t code, CommandTable table, CommandRunFn run) {
    const char* name = command_name(code, table);
    if (!name) {
        dprintfx(D_ALWAYS, "Command code %d has no registered name for this daemon; not registered.\n",
                 code);
        return 0;
    }
    return set(code, name, run);
}

const CommandEntry* NetCommandTable::find(int32_t code) const {
    if (code < 0 || code >= size()) return nullptr;
    const CommandEntry& e = entries_[static_cast<std::size_t>(code)];
    return e.run ? &e : nullptr;
}

CommandEntry* NetCommandTable::entry(int32_t code) {
    // The range test comes before the cast, since a negative code would turn into a huge index.
    if (code < 0 || code >= size()) return nullptr;
    return &entries_[static_cast<std::size_t>(code)];
}

int NetCommandTable::registered() const {
    int n = 0;
    for (const CommandEntry& e : entries_)
        if (e.run) ++n;
    return n;
}
