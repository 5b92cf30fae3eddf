// A step's switch tables on this machine: the tables of its start order
// that name this machine, each walked with the machine's switch adapter of
// the table's name.
#include <cstdlib>
#include <map>
#include <string>

#include "steps/StartdNode.h"
#include "steps/StartdMachine.h"
#include "steps/StartdStep.h"
#include "log/Debug.h"

std::vector<QwSwitchTable>& StartdStep::switchTables() {
    // Made once, whichever thread asks first.
    std::call_once(switch_tables_made_, [this] { make_switch_tables(); });
    return switch_tables_;
}

// Keeps the start order's entries for this machine in their order. If entries 1 and 3 of four name
// this machine, two tables are made and switch_table_sources_ holds 1 and 3, the way back to the
// order's entries.
void StartdStep::make_switch_tables() {
    StartdNode* d = StartdNode::theNode;
    const string here = d && d->machine() ? d->machine()->name() : string();
    // Numbers start at 1 in order of first sight: entries with protocols A, B, A get 1, 2, 1, as
    // emplace keeps the number that a known protocol has.
    std::map<std::string, int32_t> protocols;
    const std::vector<SwitchTableEntry>& entries = Step::switchTables();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const SwitchTableEntry& e = entries[k];
        if (e.machine != here) continue;
        QwSwitchTable t;
        t.step = id();
        t.adapter = e.adapter;
        t.protocol_name = e.protocol;
        t.windows = e.windows;
        // Tables of one protocol share its number.
        auto at = protocols.emplace(e.protocol.chars(), static_cast<int32_t>(protocols.size() + 1)).first;
        t.protocol = at->second;
        switch_tables_.push_back(t);
        switch_table_sources_.push_back(k);
    }
}

// Copies the tables' windows back into the step's own entries; StarterTable::loadSwitchTables()
// calls it after the load. The index test keeps out a source that lies past the end of those
// entries.
void StartdStep::keepPickedWindows() {
    std::vector<QwSwitchTable>& tables = switchTables();
    if (tables.empty()) return;
    std::vector<SwitchTableEntry>& entries = extras().switch_tables;
    for (std::size_t i = 0; i < tables.size(); ++i)
        if (switch_table_sources_[i] < entries.size()) entries[switch_table_sources_[i]].windows = tables[i].windows;
}

// The pairs are made under the machine's read lock and the walk runs after its release, so the
// functor's work on the adapters does not hold up a writer of the machine. Answers the walk's
// result, or 0 without tables.
int StartdStep::traverse_switch_tables(StepSwitchTableFunctor& f) {
    static const char* const who = "int StartdStep::traverse_switch_tables(StepSwitchTableFunctor&)";
    std::vector<QwSwitchTable>& tables = switchTables();
    if (tables.empty()) return 0;
    StartdNode* d = StartdNode::theNode;
    StartdMachine* m = d ? d->machine() : nullptr;
    SwitchTablePairs pairs;
    std::vector<NodeSwitchAdapter*> held;
    if (m) m->readLock(who);
    for (QwSwitchTable& t : tables) {
        NodeSwitchAdapter* found = nullptr;
        if (m) {
            UiList<QwAdapter>::cursor_t c = nullptr;
            // There is no break: of two switch adapters with one name the later in the list is
            // used, as in adapterType().
            while (QwAdapter* a = m->adapter_list().list().next(c))
                if (a->adapterName() == t.adapter && a->isType(QW_SWITCH_ADAPTER))
                    found = dynamic_cast<NodeSwitchAdapter*>(a);
        }
        if (found) {
            // Held while the walk runs: a new configuration may replace it.
            found->get_ref(who);
            held.push_back(found);
        } else {
            for (auto& a : absent_adapters_)
                if (a->adapterName() == t.adapter) found = a.get();
            if (!found) {
                dprintfx(D_ALWAYS, "%s: step %s names switch adapter %s, which machine %s does not have.\n", who,
                         id().chars(), t.adapter.chars(), m ? m->name().chars() : "");
                // The functor still gets a pair for such a table. The object made here is kept by
                // the step and found by name on the next walk, so the message is not logged again
                // for that name.
                absent_adapters_.emplace_back(new NodeSwitchAdapter);
                absent_adapters_.back()->init(t.adapter);
                found = absent_adapters_.back().get();
            }
        }
        pairs.emplace_back(found, &t);
    }
    if (m) m->unlock(who);
    const int calls = ::traverse_switch_tables(pairs, this, f);
    for (NodeSwitchAdapter* a : held) a->rel_ref(who);
    return calls;
}

// -1 means not yet determined. It stays when there is no machine or no matching adapter, so the
// next call looks again; a type once found is kept. strtol turns "32" into 32 and a text that does
// not begin with a number into 0.
int StartdStep::adapterType() {
    static const char* const who = "int StartdStep::adapterType()";
    if (adapter_type != -1) return adapter_type;
    dprintfx(D_SWITCH, "%s: Determining _adapter_type.\n", who);
    StartdNode* d = StartdNode::theNode;
    StartdMachine* m = d ? d->machine() : nullptr;
    if (m) {
        m->readLock(who);
        for (const QwSwitchTable& t : switchTables()) {
            UiList<QwAdapter>::cursor_t c = nullptr;
            while (QwAdapter* a = m->adapter_list().list().next(c)) {
                if (a->adapterName() != t.adapter || !a->isType(QW_SWITCH_ADAPTER)) continue;
                // Later matches replace earlier ones.
                adapter_type = static_cast<int32_t>(std::strtol(a->adapter_type.chars(), nullptr, 10));
                switch_adapter = dynamic_cast<NodeSwitchAdapter*>(a);
            }
        }
        m->unlock(who);
    }
    dprintfx(D_SWITCH, "%s: Returning _adapter_type = %d.\n", who, adapter_type);
    return adapter_type;
}
