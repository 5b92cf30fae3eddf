// A state for tests that takes over what the state asks of its neighbours:
// the wall-clock filing, the re-admission of held-back steps and the start
// of the server-path thread.  Each one the test set a function for calls
// that function; every other one does what the state itself does.  Base is
// cmState, or the daemon's process object for the tests that need it.
#pragma once

#include <functional>
#include <type_traits>

#include "model/RecordMakers.h"
#include "state/cmState.h"
#include "../support/TestRecordEnv.h"

template <class Base>
class SeamState : public Base {
public:
    // A plain state works in the process's records' environment, as the
    // tests fill it; the daemon's process object takes that one itself.
    template <class B = Base, std::enable_if_t<std::is_constructible_v<B, RecordEnv&>, int> = 0>
    SeamState() : Base(record_env()) {}
    template <class B = Base, std::enable_if_t<!std::is_constructible_v<B, RecordEnv&>, int> = 0>
    SeamState() : Base() {}
    explicit SeamState(RecordEnv& env) : Base(env) {}

    std::function<void(cmStep*)> on_manage_wallclock;

private:
    // The test's thread makes the records of this state (as the replay
    // binds its own): made and dropped on that thread.
    RecordMakers::Use makers_{this->record_makers()};

public:
    std::function<int(cmStep*)> on_readmit_held_back;
    std::function<int(cmMachine*)> on_serverpath_thread_start;

    void manage_wallclock(cmStep* step) override {
        if (on_manage_wallclock)
            on_manage_wallclock(step);
        else
            Base::manage_wallclock(step);
    }
    int readmit_held_back(cmStep* step) override {
        return on_readmit_held_back ? on_readmit_held_back(step) : Base::readmit_held_back(step);
    }
    int serverpath_thread_start(cmMachine* machine) override {
        return on_serverpath_thread_start ? on_serverpath_thread_start(machine)
                                          : Base::serverpath_thread_start(machine);
    }
};
