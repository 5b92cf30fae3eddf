/*
 * Keeps a referenced list of switch adapters together with their names, and derives the manager's
 * generation, window count and link state from them. A decoded manager has names but no adapters;
 * QwMachine::linkAdapterManagers looks the names up and calls manage for the matches. managed_ and
 * names_ are therefore emptied together, and names_pending_ tells whether linking is still due.
 */
#include "model/AdapterManager.h"

#include <algorithm>

namespace {

Context* make_adapter_manager() { return new QwAdapterManager; }

[[maybe_unused]] const int adapter_manager_registered =
    Context::register_factory(QW_ADAPTER_MANAGER_RECORD, &make_adapter_manager);

}  // namespace

QwAdapterManager::~QwAdapterManager() { unmanageAll(); }

void QwAdapterManager::manage(QwSwitchAdapter* adapter) {
    // A second entry for the same adapter would take a second reference and count its windows
    // twice in summarizeManaged.
    if (!adapter || std::find(managed_.begin(), managed_.end(), adapter) != managed_.end()) return;
    adapter->get_ref("void QwAdapterManager::manage(QwSwitchAdapter*)");
    // With no adapter held, names_ can still have names from the wire; they give way to those of
    // the adapters really taken.
    if (managed_.empty()) names_.clear();
    managed_.push_back(adapter);
    names_.insert(adapter->adapterName());
}

void QwAdapterManager::unmanageAll() {
    for (QwSwitchAdapter* a : managed_) a->rel_ref("void QwAdapterManager::unmanageAll()");
    managed_.clear();
    names_.clear();
}

int QwAdapterManager::traverse(Functor& f) {
    int rc = 1;
    // f must not call manage or unmanageAll on this manager, since either changes the vector being
    // walked.
    for (QwSwitchAdapter* a : managed_)
        if ((rc = f(a)) == 0) break;
    return rc;
}

void QwAdapterManager::followManaged() {
    if (managed_.empty()) return;
    int32_t oldest = managed_.front()->config_generation();
    // Managed adapters of generations 7, 5 and 7 give the manager 5, so one adapter left behind
    // holds the manager back too.
    for (QwSwitchAdapter* a : managed_) oldest = std::min(oldest, a->config_generation());
    set_config_generation(oldest);
}

int QwAdapterManager::summarizeManaged() {
    int64_t windows = -1;
    int32_t state = managed_.empty() ? op_state : ADAPTER_DOWN;
    for (QwSwitchAdapter* a : managed_) {
        // Adapters without a limit add nothing: counts of -1, 8 and 16 give 24. The first limited
        // one replaces the -1 start by 0 before adding.
        if (a->windowCount() >= 0) windows = (windows < 0 ? 0 : windows) + a->windowCount();
        if (a->op_state == ADAPTER_UP) state = ADAPTER_UP;
    }
    // The sum is kept in 64 bits and capped here, so that a large total does not turn negative and
    // read as no limit.
    const int32_t count = windows > INT32_MAX ? INT32_MAX : static_cast<int32_t>(windows);
    const int changed = count != windowCount() || state != op_state ? 1 : 0;
    windowCount(count);
    op_state = state;
    return changed;
}

int QwAdapterManager::encode(QwStream& stream) {
    static const char* const fn = "virtual int QwAdapterManager::encode(QwStream&)";
    if (!QwAdapter::encode(stream)) return 0;
    // A field the receiver did not ask for is left out, which counts as success.
    if (!adapter_field_wanted(QW_AdapterManagedAdapters)) return 1;
    return route_variable(stream, QW_AdapterManagedAdapters, fn);
}

int QwAdapterManager::decode(QW_Specification spec, QwStream& stream) {
    if (spec != QW_AdapterManagedAdapters) return QwAdapter::decode(spec, stream);
    // The names stand until the receiver links the manager to its adapters;
    // the array's count is checked against what the stream holds before
    // anything is made for it.
    unmanageAll();
    // This is set before the names are read, so it holds even when decoding them fails.
    names_pending_ = true;
    return plain_wire::decode(stream, names_);
}

Element* QwAdapterManager::fetch(QW_Specification spec) {
    if (spec == QW_AdapterManagedAdapters) return Element::allocate_array(QW_STRING, &names_);
    return QwAdapter::fetch(spec);
}
