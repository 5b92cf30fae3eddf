// The class query (119): for every class that a reporting machine's run
// policy accepts, the sums over the machines of the class's maximum and
// free slots, and which limit cut them down.
#pragma once

#include <string>
#include <unordered_map>

#include "requests/UserCmd.h"
#include "stream/Vector.h"
#include "util/QwString.h"

class QwMachine;

class QueryClassesInboundTransaction : public UserCommandBase {
public:
    // The constraint bits of the reply.
    enum : int32_t {
        FREE_CUT_BY_MAX_STARTERS = 0x1,
        MAX_CUT_BY_MAX_STARTERS = 0x2,
        FREE_CUT_BY_MAXJOBS = 0x4,
    };

    QueryClassesInboundTransaction(QwStream& stream, Machine* machine) : UserCommandBase(stream, machine) {}
    void do_command() override;
    // Adds the machine's contribution to the four lists; the caller holds
    // the machine's lock shared.
    void AddMachineClasses(QwMachine* machine);

    // Entry i of each belongs to class_names[i], in the order the walk
    // first met the classes.
    Vector<string> class_names{0, 5};
    Vector<int> free_slots{0, 5};
    Vector<int> maximum_slots{0, 5};
    Vector<int> constraints{0, 5};

private:
    // The class's slots on one machine added to its sums (the class entered
    // in the lists when it is new).
    void add_class_slots(const string& name, int free, int max_slots, int constraint);
    // The active scheduler (0 hold-and-defer: the slots in use on a machine
    // are its running steps; otherwise its running tasks).
    int scheduler_type_ = 0;
    // Where each class name already stands in the lists.
    std::unordered_map<std::string, int> index_;
};
