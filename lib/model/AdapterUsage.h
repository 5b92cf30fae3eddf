// What a step asks of a machine's network adapters and what it is given:
// the adapter requirement (AdapterReq), one usage of an adapter
// (QwAdapterUsage), and the switch adapter (QwSwitchAdapter), the adapter
// kind that serves requirements through windows.
//
// A switch adapter answers isType for class code QW_SWITCH_ADAPTER (67) and
// for the codes of its bases.  Its window bookkeeping and its answers to the
// affinity question are the adapter kinds' own; the base switch adapter
// serves nothing and caches nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/Vector.h"

#include "model/Adapter.h"
#include "model/QwWindowIds.h"
#include "record/Context.h"
#include "util/QwString.h"

constexpr int32_t QW_SWITCH_ADAPTER = 67;
// The record type code a switch adapter travels under (its fields are the
// adapter's and its window connectivity).
constexpr QW_Type QW_SWITCH_ADAPTER_RECORD = static_cast<QW_Type>(101);

// Whether the running transaction wants the adapter field encoded (every
// field when it names none).
bool adapter_field_wanted(QW_Specification spec);

// The resource space a question is asked in: 0 the real one, 1 the virtual
// one of the scheduler's plan.
enum ResourceSpace_t { REAL_SPACE = 0, VIRTUAL_SPACE = 1 };

// One adapter requirement of a step (a network statement of its job
// command file): the network type or adapter name it asks for, the
// protocol that uses it, whether the adapter may be shared, IP or user
// space, the communication level and how many instances of it each task
// needs, and the rCxt blocks each instance asks for.  served is the
// adapter checks' own mark: 0 until an adapter of the machine under
// examination has taken the requirement.
class AdapterReq {
public:
    enum _sharing { SHARED = 0, STEP_SHARED = 1, NOT_SHARED = 2 };
    enum _subsystem { IP = 0, US = 1 };
    enum _service_class { LOW = 0, AVERAGE = 1, HIGH = 2 };

    string name;
    string comm;
    int32_t sharing = SHARED;
    int32_t subsystem = IP;
    int32_t comm_level = AVERAGE;
    int32_t instances = 1;
    // The rCxt blocks each instance asks for in user space; 0 none.
    int32_t rcxt_blocks = 0;
    int32_t served = 0;

    // "name(comm,sharing,mode,level[,instances=N][,rcxtblocks=N])", as
    // listings print it.
    string format() const;
};

// One usage of an adapter by a task.  Reference-counted like every record:
// whoever holds one releases it with rel_ref, and the last release frees it.
class QwAdapterUsage : public Context {
public:
    const char* type_name() const override { return "QwAdapterUsage"; }

    // The adapter the usage is on, by its name.
    string adapter_name;
    // The window the usage holds; negative when none.
    int32_t window = -1;
    int32_t exclusive = 0;
    // Whether the usage holds its window for real (the adapter's real
    // level counts it) and whether a preemption gave it up.
    int32_t held = 0;
    int32_t preempted = 0;
    // What an external scheduler's start names for the usage: the usage's
    // instance among its task's, the protocol, IP (1) or user space (0),
    // the adapter's interface address and the window memory.
    int32_t instance = 0;
    string protocol;
    int32_t not_user_space = 1;
    string interface_address;
    uint64_t window_memory = 0;

    // "adapter name, protocol, mode, window, memory, instance", as logs
    // print it.
    string describe() const;
};

class QwSwitchAdapter : public QwAdapter {
public:
    QW_Type sub_type() const override { return QW_SWITCH_ADAPTER_RECORD; }
    const char* type_name() const override { return "QwSwitchAdapter"; }
    int isType(int32_t code) const override { return code == QW_SWITCH_ADAPTER ? 1 : QwAdapter::isType(code); }

    // ---- the record: the adapter's fields, then its window connectivity ----
    using QwAdapter::fetch;
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    Element* fetch(QW_Specification spec) override;

    // The share of the adapter's windows that reach its network, from 0
    // (none: the adapter is cut off) to 1 (all, what a switch that says
    // nothing of it has).  The central manager compares it at each update.
    double window_connectivity = 1.0;

    // How many instances of req (at most needed) the adapter can serve for
    // the question when in the resource space; the usages made are
    // appended to usages and belong to the caller.
    virtual int check_affinity_usage(AdapterReq* req, int needed, std::vector<QwAdapterUsage*>& usages, int when,
                                     int space);
    // Remembers the windows the adapter can hand out in the space, for the
    // questions of one scheduling pass.
    virtual void cacheUsableWindows(ResourceSpace_t space);

    // The network fabric the scheduler is trying (0: the cluster has none);
    // the adapter's answers are for that fabric.
    virtual void fabric(uint64_t number) { fabric_ = number; }
    uint64_t fabric() const { return fabric_; }

    // ---- failed windows ----
    //
    // A starter could not unload the switch table of these windows: each
    // is marked bad (it leaves the available list) and the process is
    // told that the adapter failed (failureHook).  The text is the
    // starter's explanation, empty when it gave none.  Answers the number
    // of windows newly marked bad.
    virtual int windowError(const Vector<int>& windows, const string& text);
    // Tries the bad windows again; the base adapter has no hardware to ask
    // and leaves them bad until a reconfiguration resets them.  An adapter
    // whose windows all came back tells the process (recoveryHook).
    virtual void restoreWindows();
    QwWindowIds& windowIds() { return window_ids_; }

    // The process's adapter hooks, filled by the daemon framework: a
    // daemon is told when one of its switch adapters fails or recovers.
    static void (*failureHook)(QwSwitchAdapter* adapter);
    static void (*recoveryHook)(QwSwitchAdapter* adapter);

private:
    uint64_t fabric_ = 0;
    QwWindowIds window_ids_;
};
