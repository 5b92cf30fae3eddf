// The network adapter record: one adapter of a machine as its node daemon
// reports it (the adapter report and the machine's adapter list, 25003).
//
// Identity: sub_type() QW_ADAPTER (3), type_name() "QwAdapter".  The record
// is named after the adapter (adapterName()); key() is that name and a
// list merging by key matches on it.  Like every configuration record it
// belongs to the configuration generation current when it was made, which
// the central manager moves back to mark adapters that a report did not
// renew.
//
// Adapter kinds are told apart by class code: a subclass answers isType
// for its own code and for those of its bases.
#pragma once

#include <cstdint>
#include <vector>

#include "config/QwConfig.h"
#include "model/ModelRecord.h"
#include "record/ContextList.h"
#include "util/QwString.h"
#include "util/ResourceAmount.h"

constexpr QW_Type QW_ADAPTER = static_cast<QW_Type>(3);

class AdapterReq;
class Node;
class QwAdapterUsage;
class QwError;

class QwMachine;

// The machine's primary adapter (the first of its adapters): its name and
// its network (the adapter's network type).  0, or -1 when the machine is
// null or has no adapter (adapter and network are then left alone).
int getPrimaryAdapterInfo(QwMachine* machine, string& adapter, string& network);
// The physical network of an adapter on that network: the network itself
// (an adapter's network type names the physical network it is on).
void EvaluateAdapterPhysnet(string& adapter, string& network, string& physnet);

class QwAdapter : public ModelRecord<QwAdapter, QwConfig> {
public:
    QwAdapter() = default;
    ~QwAdapter() override;

    QW_Type sub_type() const override { return QW_ADAPTER; }
    const char* type_name() const override { return "QwAdapter"; }
    static const FieldTable<QwAdapter>& fields();

    // The time frame of an adapter or processor-set question: 0 the
    // machine as it is used now, 1 its capacity, ignoring what is in use.
    enum _can_service_when { NOW = 0, CAPACITY = 1 };

    // ---- serving a step's adapter requirements ----
    //
    // canService asks the adapter to take, of reqs (the requirements of
    // node's step), those not yet taken by another adapter of the machine
    // (served 0) that it serves: each one taken is marked served and kept
    // on the adapter's requirement list.  It answers how many task
    // instances the adapter can serve for them (its free windows over the
    // windows one task takes, each instance of a requirement one; the
    // largest int without a window limit), or 0 when it took none; err
    // is left alone (no error records of this kind).  tasks and when are
    // the callers' question and do not change the answer of an adapter
    // without windows.
    virtual int canService(Node& node, std::vector<AdapterReq>& reqs, int tasks, _can_service_when when,
                           QwError** err);
    // Whether the adapter can go on serving a usage a started step holds:
    // non-zero while it can (an adapter without windows always can).
    virtual int canServiceStartedJob(QwAdapterUsage* usage, _can_service_when when, int mpl);
    // Whether the adapter can serve req at all: it names the adapter or
    // its network type.
    virtual bool serves(const AdapterReq& req) const;
    // Empties the requirement list.
    void clearReqs() { reqs_.clear(); }
    // The requirements the adapter took in the last question: they point
    // into the asking step's list and are read only right after the
    // question, under the lock that guards the machine.
    const std::vector<AdapterReq*>& takenReqs() const { return reqs_; }
    int reqCount() const { return static_cast<int>(reqs_.size()); }
    // Whether the adapter can be used now: its link is up.
    virtual bool isReady() const { return op_state != ADAPTER_DOWN; }

    // ---- the windows steps hold (the backfill scheduler's levels) ----
    //
    // Each usage a step holds on the adapter takes one of its windows.
    // The adapter counts its windows in use as a real amount, one amount
    // per virtual space and a requirement (ResourceAmount); an adapter
    // whose window count is negative (the default: the node's adapter
    // report does not carry one) has no window limit and every test of it
    // passes, though its levels are kept all the same.
    //
    // preemptUsage marks the usage as given up by a preempted step (1) or
    // taken again by its resumption (0); it leaves the levels alone.
    virtual void preemptUsage(QwAdapterUsage* usage, int preempted);
    // Non-zero when a preempted step gives its windows up: every cluster
    // but one whose PREEMPTION_SUPPORT (3) keeps them.
    virtual int isAdptPmpt() const;
    virtual void initializeVirtualResources(int space);
    virtual void initializeRequirementsOnResources();
    virtual void increaseRequirementsOnResources(QwAdapterUsage* usage);
    virtual void decreaseRequirementsOnResources(QwAdapterUsage* usage);
    virtual void increaseVirtualResourcesByRequirements();
    virtual void decreaseVirtualResourcesByRequirements();
    // Takes the usage's window for real (in every space up to the last
    // interfering one); a usage that holds its window already takes none.
    virtual void decreaseRealResources(QwAdapterUsage* usage);
    // Gives the usage's window back for real; nothing when it holds none.
    virtual void increaseRealResources(QwAdapterUsage* usage);
    // Whether the usage still finds a window with the collected
    // requirement on top of what the spaces of the current range hold.
    virtual bool test_schedule_with_requirements(QwAdapterUsage* usage);
    // How many more usages the adapter can take in the current range of
    // spaces (CAPACITY: when none is in use); INT_MAX without a limit.
    int freeWindows(_can_service_when when) const;
    int32_t windowCount() const { return windows_; }
    void windowCount(int32_t n) { windows_ = n; }
    const ResourceAmount<int>& windowsInUse() const { return windows_used_; }

    // Whether the adapter is of the class code's kind.
    virtual int isType(int32_t code) const { return code == QW_ADAPTER ? 1 : 0; }
    const string& adapterName() const { return name_; }

    // 1 when key is a string element holding the adapter's name.
    int matches(Element* key) override;

    string interface_name;
    string interface_address;
    string interface_netmask;
    string network_type;
    int64_t network_id = 0;
    int32_t logical_id = -1;
    int32_t port_number = -1;
    string adapter_type;
    // The multi-chip module (memory node) the adapter's device is attached
    // to, as the node daemon's module manager tells it (getDeviceMcmId);
    // -1: none or not known.
    int32_t mcm_id = -1;
    // The link's operational state as the node daemon last saw it.
    enum OpState : int32_t { ADAPTER_DOWN = 0, ADAPTER_UP = 1 };
    int32_t op_state = ADAPTER_UP;

private:
    std::vector<AdapterReq*> reqs_;
    int32_t windows_ = -1;
    ResourceAmount<int> windows_used_{ResourceAmount<int>::AMOUNT_USED};
};
