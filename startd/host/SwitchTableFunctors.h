// Switch-table windows of a step: the actions that load, unload, clean,
// disable and enable the adapter windows a step's tasks use, each a small
// functor applied to every (adapter, switch table) pair of the step in the
// step's order, the walk stopping at the first call that answers 0.
//
// The windows themselves are the adapter's: a node's switch adapter is a
// NodeSwitchAdapter, whose window operations each answer 0 on success.
// They go to the switch's window library (libqwswitch.so, loaded at run
// time from QW_SWITCH_LIBDIR or /usr/lib/qwrt) for the adapter's device
// (a library without window clean falls back to unload; one without
// window control fails every control);
// an adapter the library does not know (or no library) answers that no
// window can be handled (-1), so a step is never loaded against hardware
// that is not there.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/AdapterUsage.h"
#include "util/QwString.h"

class Step;

// The windows of one adapter that a step uses for one protocol (a window
// -1 is one the adapter picks when it loads the table, and holds its
// number from then on).  protocol numbers the step's protocols (tables of
// one protocol share it); protocol_name and adapter are the start order's.
struct QwSwitchTable {
    int32_t protocol = 0;
    std::vector<int32_t> windows;
    string adapter;
    string protocol_name;
    // The step whose table it is: a clean frees only that step's windows.
    string step;
};

class NodeSwitchAdapter : public QwSwitchAdapter {
public:
    // Window control codes.
    static constexpr int ENABLE = 3;
    static constexpr int DISABLE = 5;
    static constexpr int CHECK_FOR_DISABLE = 6;

    ~NodeSwitchAdapter() override;
    const char* type_name() const override { return "NodeSwitchAdapter"; }
    // Opens the adapter's device in the window library: its window count
    // and available windows follow the library's; 1 when it is known.
    int attach();
    // The bad windows are unloaded again; once every one of them is, they
    // are reset and the process is told that the adapter recovered.
    void restoreWindows() override;
    virtual int loadWindows(Step* step, QwSwitchTable* table, string& error);
    // 1 when the last load failure ends the whole load.
    virtual int classifyFailure();
    virtual int unloadWindows(Step* step, QwSwitchTable* table, string& error);
    virtual int cleanWindows(QwSwitchTable* table, string& error);
    virtual int controlWindows(QwSwitchTable* table, int code, int value = 0);
    // 0 when the adapter has no such property.
    virtual int property(int code);

private:
    void* handle_ = nullptr;  // the library's adapter
};

// The (adapter, table) pairs of a step, in the step's order.
using SwitchTablePairs = std::vector<std::pair<NodeSwitchAdapter*, QwSwitchTable*>>;

class StepSwitchTableFunctor {
public:
    explicit StepSwitchTableFunctor(const string& name) : name_(name) {}
    virtual ~StepSwitchTableFunctor() = default;
    // Nonzero: go on to the next pair; 0: stop.
    virtual int operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) = 0;
    const string& name() const { return name_; }

private:
    string name_;
};

// Applies f to each pair until a call answers 0; answers the number of
// calls made.
int traverse_switch_tables(const SwitchTablePairs& pairs, Step* step, StepSwitchTableFunctor& f);

class LoadSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) override;
    // 0 loaded (every protocol got its windows on some adapter, and no
    // failure ended the load); else the last load result.
    int status() const;

    string error;
    std::vector<int32_t> protocols;
    std::vector<int> loaded;
    int failure_class = 1;
    int last_result = 0;
};

class CleanSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) override;
    string error;
    int result = 0;
};

class UnloadSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) override;
    string error;
    int result = 0;
};

class DisableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) override;
    int result = 0;
};

class CheckForDisableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) override;
    int result = 0;
};

class PreVireoEnableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) override;
    int result = 0;
};
