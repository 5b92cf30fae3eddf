/*
 * Implements switch adapters and the part of QwMachine that looks after its adapter list. Switch
 * adapters add window connectivity to the adapter's wire fields and record bad windows.
 * scrubAdapterList reduces the list to one record per name, stamps the records with the current
 * configuration generation and then links managers to the switch adapters they name. The lookups
 * walk the same list from its start and answer the first match.
 */
#include "model/AdapterUsage.h"

#include "log/Debug.h"
#include "model/AdapterManager.h"
#include "model/Machine.h"
#include "record/ContextList.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace {

Context* make_switch_adapter() { return new QwSwitchAdapter; }

[[maybe_unused]] const int switch_adapter_registered =
    Context::register_factory(QW_SWITCH_ADAPTER_RECORD, &make_switch_adapter);

}  // namespace

bool adapter_field_wanted(QW_Specification spec) {
    const Vector<int>* wanted = wanted_specifications();
    // No list of wanted fields means that all are wanted, whereas an empty list means none.
    if (!wanted) return true;
    for (int i = 0; i < wanted->size(); ++i)
        if ((*wanted)[i] == spec) return true;
    return false;
}

int QwSwitchAdapter::encode(QwStream& stream) {
    static const char* const fn = "virtual int QwSwitchAdapter::encode(QwStream&)";
    if (!QwAdapter::encode(stream)) return 0;
    // The adapter's own fields are already written by now, so leaving this one out still answers
    // 1.
    if (!adapter_field_wanted(QW_AdapterWindowConnectivity)) return 1;
    return route_variable(stream, QW_AdapterWindowConnectivity, fn);
}

int QwSwitchAdapter::decode(QW_Specification spec, QwStream& stream) {
    if (spec == QW_AdapterWindowConnectivity) return plain_wire::decode(stream, window_connectivity);
    return QwAdapter::decode(spec, stream);
}

Element* QwSwitchAdapter::fetch(QW_Specification spec) {
    if (spec == QW_AdapterWindowConnectivity) return Element::allocate_float(window_connectivity);
    return QwAdapter::fetch(spec);
}

string QwAdapterUsage::describe() const {
    // A usage can read sn0(MPI,US,window=3,memory=4096,instance=0). The cast makes the memory
    // argument fit %llu whatever the width of the field.
    return string::format("%s(%s,%s,window=%d,memory=%llu,instance=%d)", adapter_name.chars(), protocol.chars(),
                          not_user_space ? "IP" : "US", window, static_cast<unsigned long long>(window_memory),
                          instance);
}

int QwSwitchAdapter::check_affinity_usage(AdapterReq*, int, std::vector<QwAdapterUsage*>&, int, int) { return 0; }

void QwSwitchAdapter::cacheUsableWindows(ResourceSpace_t) {}

void (*QwSwitchAdapter::failureHook)(QwSwitchAdapter*) = nullptr;
void (*QwSwitchAdapter::recoveryHook)(QwSwitchAdapter*) = nullptr;

int QwSwitchAdapter::windowError(const Vector<int>& windows, const string&) {
    int fresh = 0;
    // The answer sums what markBadWindow reports for each window.
    for (int i = 0; i < windows.size(); ++i) fresh += window_ids_.markBadWindow(windows[i]);
    // The hook is shared by all switch adapters and may be null. It runs once per call, after
    // every window is marked, even when fresh is 0.
    if (failureHook) failureHook(this);
    return fresh;
}

void QwSwitchAdapter::restoreWindows() {}

void QwMachine::makeAdaptersCurrent() {
    // The counter is read once, so all adapters get the same generation even if it moves on during
    // the walk.
    const int32_t generation = QwConfig::global_config_count.load();
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor)) a->set_config_generation(generation);
}

void QwMachine::scrubAdapterList() {
    static const char* const fn = "void QwMachine::scrubAdapterList()";
    ContextList<QwAdapter>& list = adapter_list();
    std::vector<QwAdapter*> all;
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = list.list().next(cursor)) all.push_back(a);
    std::unordered_map<std::string, size_t> last;
    // A later record overwrites the index of an earlier one with the same name, so last ends up
    // pointing at the newest. Fewer names than records means there are duplicates; otherwise the
    // list is left as it is.
    for (size_t i = 0; i < all.size(); ++i) last[all[i]->adapterName().chars()] = i;
    if (last.size() != all.size()) {
        // The list's references move to the kept records' new places.
        std::vector<QwAdapter*> kept;
        std::unordered_map<std::string, bool> placed;
        for (QwAdapter* a : all) {
            const std::string name = a->adapterName().chars();
            if (placed[name]) continue;
            placed[name] = true;
            // The newest record takes the place where its name first appeared: A1, B1, A2 becomes
            // A2, B1. This keeps the order, on which getPrimaryAdapterInfo and get_adapter depend.
            QwAdapter* newest = all[last[name]];
            // This reference keeps the record alive while clearList empties the list; it is
            // dropped once the record is back in.
            newest->get_ref(fn);
            kept.push_back(newest);
        }
        list.clearList();
        // The cursor belongs to the walk over the old list and must not be used for the emptied
        // one.
        cursor = nullptr;
        for (QwAdapter* a : kept) {
            list.insert_last(a, cursor);
            a->rel_ref(fn);
        }
    }
    makeAdaptersCurrent();
    // Linking comes after the duplicates are gone, because adapter_named answers the first record
    // of a name and would otherwise find an outdated one.
    linkAdapterManagers();
}

void QwMachine::linkAdapterManagers() {
    ContextList<QwAdapter>& list = adapter_list();
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = list.list().next(cursor)) {
        if (!a->isType(QW_ADAPTER_MANAGER)) continue;
        QwAdapterManager* manager = static_cast<QwAdapterManager*>(a);
        // A manager that holds its adapters already keeps them.
        if (!manager->namesPending()) continue;
        // This has to be a copy: managedNames answers a reference to the manager's own names,
        // which unmanageAll clears on the next line.
        const Vector<string> names = manager->managedNames();
        manager->unmanageAll();
        // The names count as linked even if some find no adapter below, so a later call does not
        // try them again.
        manager->namesLinked();
        for (int i = 0; i < names.size(); ++i) {
            QwAdapter* found = adapter_named(names[i]);
            // The type test is what makes the cast to QwSwitchAdapter valid, and it also covers a
            // name that is not in the list. If a manager names sn0 and sn9 and the machine has
            // just sn0, it ends up with one adapter and the other name is logged.
            if (found && found->isType(QW_SWITCH_ADAPTER) && !found->isType(QW_ADAPTER_MANAGER)) {
                manager->manage(static_cast<QwSwitchAdapter*>(found));
            } else {
                dprintfx(D_ADAPTER, "Adapter manager %s on %s names %s, which is not a switch adapter of the machine.\n",
                         manager->adapterName().chars(), name().chars(), names[i].chars());
            }
        }
        dprintfx(D_ADAPTER, "Adapter manager %s on %s manages %d switch adapters.\n", manager->adapterName().chars(),
                 name().chars(), manager->managedCount());
    }
}

void QwMachine::initCanService() {
    // canService appends to these lists and stores pointers into the asking step's requirements,
    // so they are emptied before the next question.
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    while (QwAdapter* a = adapter_list().list().next(cursor)) a->clearReqs();
}

QwAdapter* QwMachine::get_adapter(const AdapterReq& req) {
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    // Managers answer false to serves, so the walk goes past them to an adapter that can do the
    // work.
    while (QwAdapter* a = adapter_list().list().next(cursor))
        if (a->serves(req)) return a;
    return nullptr;
}

QwAdapter* QwMachine::adapter_named(const string& name) {
    UiList<QwAdapter>::cursor_t cursor = nullptr;
    // Null when no adapter has the name; linkAdapterManagers relies on that to detect unknown
    // names.
    while (QwAdapter* a = adapter_list().list().next(cursor))
        if (a->adapterName() == name) return a;
    return nullptr;
}
