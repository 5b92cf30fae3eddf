/*
 * Carries out switch table operations over a list of adapters. traverse_switch_tables() hands one
 * pair of adapter and table after another to a functor until the functor returns 0, and the
 * functors turn that into load, clean, unload, disable and enable calls. A functor keeps the
 * outcome in its own fields, which the caller can read after the walk. The NodeSwitchAdapter
 * methods answer for a machine without switch windows: window calls fail and properties are 0.
 */
#include "SwitchTableFunctors.h"

#include <algorithm>

#include "log/Debug.h"
#include "model/Step.h"

int NodeSwitchAdapter::loadWindows(Step*, QwSwitchTable*, string& error) {
    error = string("no switch adapter windows on this machine");
    return -1;
}
int NodeSwitchAdapter::classifyFailure() { return 1; }
int NodeSwitchAdapter::unloadWindows(Step*, QwSwitchTable*, string& error) {
    error = string("no switch adapter windows on this machine");
    return -1;
}
int NodeSwitchAdapter::cleanWindows(QwSwitchTable*, string& error) {
    error = string("no switch adapter windows on this machine");
    return -1;
}
int NodeSwitchAdapter::controlWindows(QwSwitchTable*, int, int) { return -1; }
int NodeSwitchAdapter::property(int) { return 0; }

// The count takes in the call that stopped the walk: with three pairs and a 0 from the second, it
// returns 2.
int traverse_switch_tables(const SwitchTablePairs& pairs, Step* step, StepSwitchTableFunctor& f) {
    int calls = 0;
    for (const auto& p : pairs) {
        ++calls;
        if (!f(p.first, step, p.second)) break;
    }
    return calls;
}

namespace {

const char* step_id(Step* step) { return step ? step->id().chars() : ""; }

}  // namespace

int LoadSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    auto it = std::find(protocols.begin(), protocols.end(), table->protocol);
    std::size_t at;
    // protocols and loaded run in parallel. The slot is made before the load is tried, so a
    // protocol that fails still shows up as 0 in status().
    if (it == protocols.end()) {
        protocols.push_back(table->protocol);
        loaded.push_back(0);
        at = protocols.size() - 1;
    } else {
        at = static_cast<std::size_t>(it - protocols.begin());
    }
    last_result = adapter->loadWindows(step, table, error);
    if (last_result == 0) {
        loaded[at] = 1;
        return 1;
    }
    failure_class = adapter->classifyFailure();
    // Failure class 1 ends the walk. Another class lets it go on, as a later adapter of the same
    // protocol may still load.
    return failure_class == 1 ? 0 : 1;
}

// Zero needs one successful load per protocol, not per adapter: if protocol 3 fails with class 2
// on one adapter and loads on the next, its slot holds 1 and the result is 0.
int LoadSWT::status() const {
    if (failure_class == 1) return last_result;
    for (int l : loaded)
        if (!l) return last_result;
    return 0;
}

int CleanSWT::operator()(NodeSwitchAdapter* adapter, Step*, QwSwitchTable* table) {
    result = adapter->cleanWindows(table, error);
    return 1;
}

int UnloadSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    result = adapter->unloadWindows(step, table, error);
    return 1;
}

namespace {

// A window control that stops the walk when it fails, with its message.
int control_or_stop(const StepSwitchTableFunctor& f, NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table,
                    int code, const char* what, int& result) {
    result = adapter->controlWindows(table, code);
    if (result != 0)
        dprintfx(D_ALWAYS, "%s %s FAILED for %s on adapter %s.\n", f.name().chars(), what, step_id(step),
                 adapter->adapterName().chars());
    return result == 0 ? 1 : 0;
}

}  // namespace

int DisableSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    return control_or_stop(*this, adapter, step, table, NodeSwitchAdapter::DISABLE, "disable", result);
}

int CheckForDisableSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    return control_or_stop(*this, adapter, step, table, NodeSwitchAdapter::CHECK_FOR_DISABLE, "check for disable",
                           result);
}

int PreVireoEnableSWT::operator()(NodeSwitchAdapter* adapter, Step* step, QwSwitchTable* table) {
    int value = 0;
    // The first non-zero property in this order becomes the argument of the enable. An adapter
    // with none of them is passed over, with result untouched.
    for (int code : {92, 69, 68}) {
        value = adapter->property(code);
        if (value != 0) break;
    }
    if (value == 0) return 1;
    result = adapter->controlWindows(table, NodeSwitchAdapter::ENABLE, value);
    if (result != 0)
        dprintfx(D_ALWAYS, "%s pre-vireo enable FAILED for %s on adapter %s.\n", name().chars(), step_id(step),
                 adapter->adapterName().chars());
    return 1;
}
