// The state a timer or timed queue of the state acts on: its owner, set
// when the state is made (cmState's constructor); null for one made alone,
// which then acts on no state.
#pragma once

class cmState;

class StateOwned {
public:
    void set_owner(cmState* state) { owner_ = state; }
    cmState* owner() const { return owner_; }

private:
    cmState* owner_ = nullptr;
};
