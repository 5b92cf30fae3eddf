/*
 * Matches a step's requirements to an adapter and counts the adapter's windows. canService
 * collects the requirements the adapter serves and works out from the free windows how many task
 * instances fit. The counting rests on windows_used_: a requirement is gathered there, tested
 * against the window limit, and can then be added to or taken from the virtual amounts as a whole.
 * The real amount moves separately, guarded by the held flag of each usage.
 */
#include "model/Adapter.h"

#include <climits>

#include "config/Keywords.h"
#include "model/AdapterUsage.h"
#include "model/Machine.h"

namespace {

Context* make_adapter() { return new QwAdapter; }

// Initialising this constant is what registers the factory; nothing needs to read its value.
[[maybe_unused]] const int adapter_factory_registered = Context::register_factory(QW_ADAPTER, &make_adapter);

}  // namespace

QwAdapter::~QwAdapter() {}

int getPrimaryAdapterInfo(QwMachine* machine, string& adapter, string& network) {
    if (!machine) return -1;
    ContextList<QwAdapter>::cursor_t c = nullptr;
    QwAdapter* a = machine->adapter_list().list().next(c);
    if (!a) return -1;
    adapter = a->adapterName();
    network = a->network_type;
    return 0;
}

void EvaluateAdapterPhysnet(string&, string& network, string& physnet) { physnet = network; }

const FieldTable<QwAdapter>& QwAdapter::fields() {
    static const FieldTable<QwAdapter> table{
        field(QW_AdapterName, static_cast<string QwAdapter::*>(&QwAdapter::name_)),
        field(QW_AdapterInterfaceName, &QwAdapter::interface_name),
        field(QW_AdapterInterfaceAddress, &QwAdapter::interface_address),
        field(QW_AdapterInterfaceNetmask, &QwAdapter::interface_netmask),
        field(QW_AdapterNetworkType, &QwAdapter::network_type),
        field(QW_AdapterNetworkId, &QwAdapter::network_id),
        field(QW_AdapterLogicalId, &QwAdapter::logical_id),
        field(QW_AdapterPortNumber, &QwAdapter::port_number),
        field(QW_AdapterType, &QwAdapter::adapter_type),
        field(QW_AdapterMcmId, &QwAdapter::mcm_id),
        field(QW_AdapterOpState, &QwAdapter::op_state),
        field(QW_AdapterWindowCount, &QwAdapter::windows_),
    };
    return table;
}

int QwAdapter::matches(Element* key) {
    if (!key || key->type() != QW_STRING) return 0;
    string text;
    key->to_string(text);
    return text == name_ ? 1 : 0;
}

bool QwAdapter::serves(const AdapterReq& req) const {
    // An empty requirement name is refused first, as it would otherwise equal the empty
    // network_type of an adapter that has none set.
    return !req.name.empty() && (req.name == name_ || req.name == network_type);
}

int QwAdapter::canService(Node&, std::vector<AdapterReq>& reqs, int, _can_service_when when, QwError**) {
    // An adapter whose link or port is down serves nothing now (the
    // requirements stay for another adapter); its capacity stands.
    if (when == NOW && !isReady()) return 0;
    int taken = 0;
    int64_t per_task = 0;
    for (AdapterReq& r : reqs) {
        // Requirements already marked served are passed over, so the adapters of a machine can be
        // asked in turn with one list and each requirement is taken once.
        if (r.served || !serves(r)) continue;
        r.served = 1;
        // This points into the caller's vector, so reqs must not grow or go away while the list is
        // in use. Entries are appended to those of earlier questions; QwMachine::initCanService
        // empties the list.
        reqs_.push_back(&r);
        ++taken;
        per_task += r.instances > 0 ? r.instances : 1;
    }
    if (!taken) return 0;
    const int free = freeWindows(when);
    // INT_MAX stands for no limit and is passed on undivided, whatever one task needs.
    if (free == INT_MAX) return INT_MAX;
    // With 8 windows, 2 in use, and requirements of 1 and 3 instances, per_task is 4 and 6 / 4
    // gives 1 task. The result can be 0 although requirements were taken; they stay marked served.
    // per_task is at least 1 here, because something was taken.
    return static_cast<int>(free / per_task);
}

int QwAdapter::freeWindows(_can_service_when when) const {
    if (windows_ < 0) return INT_MAX;
    const int used = when == CAPACITY ? 0 : windows_used_.getVirtual();
    // The virtual amount may exceed the window count; the answer then is 0, not a negative number.
    return used >= windows_ ? 0 : windows_ - used;
}

void QwAdapter::preemptUsage(QwAdapterUsage* usage, int preempted) {
    if (usage) usage->preempted = preempted ? 1 : 0;
}

int QwAdapter::isAdptPmpt() const {
    const QwCluster* c = QwConfig::this_cluster;
    // Without a cluster record the answer is 1, as for a cluster with any other setting.
    return c && c->PmptSupType == 3 ? 0 : 1;
}

void QwAdapter::initializeVirtualResources(int space) { windows_used_.resetVirtual(space); }

void QwAdapter::initializeRequirementsOnResources() { windows_used_.resetRequirement(); }

void QwAdapter::increaseRequirementsOnResources(QwAdapterUsage* usage) {
    if (usage) windows_used_.increaseRequirement(1);
}

void QwAdapter::decreaseRequirementsOnResources(QwAdapterUsage* usage) {
    if (usage) windows_used_.decreaseRequirement(1);
}

void QwAdapter::increaseVirtualResourcesByRequirements() { windows_used_.increaseVirtualResourcesByRequirements(); }

void QwAdapter::decreaseVirtualResourcesByRequirements() { windows_used_.decreaseVirtualResourcesByRequirements(); }

void QwAdapter::decreaseRealResources(QwAdapterUsage* usage) {
    // The held flag makes a repeated call harmless: one usage adds 1 to the amount in use until
    // increaseRealResources clears the flag. The names speak of what is available, so decreasing
    // resources increases the amount used.
    if (!usage || usage->held) return;
    usage->held = 1;
    windows_used_.increaseReal(1);
}

void QwAdapter::increaseRealResources(QwAdapterUsage* usage) {
    if (!usage || !usage->held) return;
    usage->held = 0;
    windows_used_.decreaseReal(1);
}

bool QwAdapter::test_schedule_with_requirements(QwAdapterUsage* usage) {
    if (!usage || windows_ < 0) return true;
    // The final 1 is the window of this usage, which is tested before it joins the requirement.
    // With 4 windows, 2 in use and 1 required, need is 4 and passes; one more in use makes it 5
    // and fails. The sum is made in 64 bits so that it cannot overflow an int.
    const int64_t need = static_cast<int64_t>(windows_used_.getBoundedAmountRequirement()) + windows_used_.getVirtual() + 1;
    return need <= windows_;
}

int QwAdapter::canServiceStartedJob(QwAdapterUsage*, _can_service_when, int) { return 1; }

string AdapterReq::format() const {
    static const char* const sharings[] = {"shared", "step_shared", "not_shared"};
    static const char* const levels[] = {"low", "average", "high"};
    // Values outside the tables fall back to shared and average instead of indexing past the end.
    // A US requirement sn0 for MPI with sharing 0, level 1 and 2 instances reads
    // sn0(MPI,shared,us,average,instances=2).
    const char* share = sharing >= 0 && sharing <= 2 ? sharings[sharing] : "shared";
    const char* level = comm_level >= 0 && comm_level <= 2 ? levels[comm_level] : "average";
    string text = string::format("%s(%s,%s,%s,%s", name.chars(), comm.chars(), share, subsystem == US ? "us" : "ip",
                                 level);
    if (instances != 1) text += string::format(",instances=%d", instances);
    if (rcxt_blocks > 0) text += string::format(",rcxtblocks=%d", rcxt_blocks);
    text += ")";
    return text;
}
