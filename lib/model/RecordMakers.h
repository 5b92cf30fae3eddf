// Who makes the records the library creates with no owner at hand: a
// decoder's jobs, steps and machines, a machine index's missing machine
// (one made without a factory of its own) and a process's peer machines.
//
// A program that keeps several owners side by side (each with records of
// its own) binds the makers of the owner a thread works for
// (RecordMakers::Use); the records that thread's decoders make are then
// that owner's.  A thread with none bound uses the makers installed for the
// process (RecordMakers::install), and with none installed the process's
// hooks (Step::_allocFcn, Job::_allocFcn, Machine::_allocFcn).  The
// machines those decoders look up by name are found in, and entered into,
// the index of the same makers (MachineIndex::current()).
#pragma once

class Job;
class Machine;
class MachineIndex;
class Step;

class RecordMakers {
public:
    virtual ~RecordMakers() = default;
    virtual Step* make_step() = 0;
    virtual Job* make_job() = 0;
    virtual Machine* make_machine() = 0;
    // The index the owner's machines are found in and entered into by name
    // (a decoded machine list's machines, a job file's machines); null: the
    // process's (MachineIndex::process()).
    virtual MachineIndex* machine_index() { return nullptr; }

    // Binds makers to the calling thread for the binding's life; the
    // binding it replaced (none, or an outer one) holds again afterwards.
    class Use {
    public:
        explicit Use(RecordMakers& makers);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        RecordMakers* previous_;
    };

    // The makers of a thread that has none bound; null puts the hooks back.
    static void install(RecordMakers* makers);
    // Takes makers out when they are the installed ones (an owner that goes
    // away calls it), leaving the hooks.
    static void uninstall(RecordMakers* makers);

    // The makers the calling thread's records come from: the bound ones,
    // else the installed ones; null: the hooks.
    static RecordMakers* current();

    // A new record made by current(), or through the hook with none.
    static Step* new_step();
    static Job* new_job();
    static Machine* new_machine();
};
