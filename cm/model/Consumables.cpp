#include "Consumables.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "ScheduledResources.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "model/Node.h"
#include "model/Resource.h"

namespace {

constexpr uint64_t kMax = ~uint64_t{0};

uint64_t add_held(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t times_held(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

// How many tasks of the node the amounts serve: over every request of one
// task that counted(request) admits, amount_of(request) / the request's
// amount, the smallest; INT32_MAX when no request counts.
template <class Counted, class Amount>
int32_t task_slots(Node* node, Counted counted, Amount amount_of) {
    uint64_t slots = INT32_MAX;
    if (!node) return INT32_MAX;
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* t = node->tasks.list().next(tc)) {
        if (t->instances <= 0) continue;
        ContextList<QwResourceReq>::cursor_t rc = nullptr;
        while (QwResourceReq* r = t->resourceReqs.list().next(rc)) {
            if (r->value <= 0 || !counted(*r)) continue;
            const uint64_t served = amount_of(*r) / static_cast<uint64_t>(r->value);
            if (served < slots) slots = served;
        }
    }
    return static_cast<int32_t>(slots);
}

// The cluster's floating resources.  An entry the configuration no longer
// names stays (not configured) while steps hold some of it, so that a
// later configuration naming it again finds what is in use.
struct FloatingEntry {
    std::string name;
    uint64_t total;
    // The use at every level: real, one per virtual space of a backfill
    // plan, and the requirement of the steps a move collects.
    FloatingLevels used;
    bool configured;
};

struct FloatingTable {
    std::mutex lock;
    std::vector<FloatingEntry> entries;  // the configured ones first, in their order

    FloatingEntry* find(const std::string& name) {
        for (FloatingEntry& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }
};

FloatingTable& floating() {
    static FloatingTable t;
    return t;
}

// What is free in the current range of spaces: the real use outside a
// backfill cycle, the plan's within it.
uint64_t free_of(const FloatingEntry& e) {
    const uint64_t used = e.used.getVirtual();
    return used > e.total ? 0 : e.total - used;
}

void floating_take(const std::string& name, uint64_t amount) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    // Held at the largest amount rather than wrapping.
    if (FloatingEntry* e = t.find(name)) {
        const uint64_t room = kMax - e->used.getReal();
        e->used.increaseReal(amount > room ? room : amount);
    }
}

void floating_give(const std::string& name, uint64_t amount) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    if (FloatingEntry* e = t.find(name)) e->used.decreaseReal(amount);
}

// The resource a request counts against: the machine's own, else the
// cluster's floating one, else none.
enum class Counter { NONE, MACHINE, FLOATING };

Counter counter_of(cmMachine* machine, const std::string& name) {
    if (machine && machine->getResource(string(name.c_str()), 0)) return Counter::MACHINE;
    return serves_floating(machine, name) ? Counter::FLOATING : Counter::NONE;
}

std::string shortage(const std::string& name, uint64_t needed, uint64_t avail, bool floating_resource) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s%s: %llu needed, %llu available", name.c_str(),
                  floating_resource ? " (floating)" : "", static_cast<unsigned long long>(needed),
                  static_cast<unsigned long long>(avail));
    return buf;
}

}  // namespace

void set_floating_resources(const std::vector<std::string>& names, const std::vector<int64_t>& amounts) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    std::vector<FloatingEntry> next;
    for (size_t i = 0; i < names.size() && i < amounts.size(); ++i) {
        const FloatingEntry* old = t.find(names[i]);
        const uint64_t total = amounts[i] < 0 ? 0 : static_cast<uint64_t>(amounts[i]);
        next.push_back({names[i], total, old ? old->used : FloatingLevels(), true});
    }
    for (const FloatingEntry& e : t.entries) {
        bool kept = false;
        for (const FloatingEntry& n : next) kept = kept || n.name == e.name;
        if (!kept && e.used.getReal() > 0) next.push_back({e.name, 0, e.used, false});
    }
    t.entries = std::move(next);
}

void set_floating_resources_from(const Vector<string>& names, const std::vector<int64_t>& amounts) {
    std::vector<std::string> copy;
    for (int i = 0; i < names.size(); ++i) copy.push_back(names[i].chars());
    set_floating_resources(copy, amounts);
}

std::vector<FloatingResource> floating_resources() {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    std::vector<FloatingResource> out;
    for (const FloatingEntry& e : t.entries)
        if (e.configured) out.push_back({e.name, e.total, e.used.getReal(), e.used});
    return out;
}

void floating_reset_requirements() {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    for (FloatingEntry& e : t.entries) e.used.resetRequirement();
}

void floating_change_requirement(const std::string& resource, uint64_t amount, bool up) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    if (FloatingEntry* e = t.find(resource)) {
        if (up) e->used.increaseRequirement(amount);
        else e->used.decreaseRequirement(amount);
    }
}

void floating_move_by_requirements(bool give) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    for (FloatingEntry& e : t.entries) {
        if (give) e.used.increaseVirtualResourcesByRequirements();
        else e.used.decreaseVirtualResourcesByRequirements();
    }
}

void floating_reset_virtual(int space) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    for (FloatingEntry& e : t.entries) e.used.resetVirtual(space);
}

bool serves_floating(cmMachine* machine, const std::string& resource) {
    {
        FloatingTable& t = floating();
        std::lock_guard<std::mutex> hold(t.lock);
        const FloatingEntry* e = t.find(resource);
        if (!e || !e->configured) return false;
    }
    if (!cm_schedules_by(resource)) return false;
    return !machine || !machine->getResource(string(resource.c_str()), 0);
}

uint64_t floating_free(const std::string& resource) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    const FloatingEntry* e = t.find(resource);
    return e && e->configured ? free_of(*e) : 0;
}

namespace {

uint64_t floating_total(const std::string& resource) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    const FloatingEntry* e = t.find(resource);
    return e && e->configured ? e->total : 0;
}

}  // namespace

int32_t floating_task_slots(cmMachine* machine, Node* node, bool ideal) {
    return task_slots(
        node, [machine](const QwResourceReq& r) { return serves_floating(machine, r.name.chars()); },
        [ideal](const QwResourceReq& r) { return ideal ? floating_total(r.name.chars()) : floating_free(r.name.chars()); });
}

bool floating_fit(const std::vector<std::pair<Node*, int64_t>>& placed, std::string& why, bool ideal) {
    std::vector<ConsumableNeed> total;
    for (const auto& p : placed) {
        if (p.second <= 0) continue;
        for (const ConsumableNeed& n : node_consumables(p.first)) {
            if (!serves_floating(nullptr, n.resource)) continue;
            const uint64_t amount = times_held(n.amount, static_cast<uint64_t>(p.second));
            bool merged = false;
            for (ConsumableNeed& t : total) {
                if (t.resource == n.resource) {
                    t.amount = add_held(t.amount, amount);
                    merged = true;
                }
            }
            if (!merged) total.push_back({n.resource, amount});
        }
    }
    for (const ConsumableNeed& n : total) {
        const uint64_t avail = ideal ? floating_total(n.resource) : floating_free(n.resource);
        if (n.amount > avail) {
            why = shortage(n.resource, n.amount, avail, true);
            return false;
        }
    }
    return true;
}

std::vector<ConsumableNeed> node_consumables(Node* node) {
    std::vector<ConsumableNeed> needs;
    if (!node) return needs;
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* t = node->tasks.list().next(tc)) {
        if (t->instances <= 0) continue;
        ContextList<QwResourceReq>::cursor_t rc = nullptr;
        while (QwResourceReq* r = t->resourceReqs.list().next(rc)) {
            if (r->value <= 0) continue;
            const std::string name = r->name.chars();
            if (!cm_schedules_by(name)) continue;
            const uint64_t amount = times_held(static_cast<uint64_t>(t->instances), static_cast<uint64_t>(r->value));
            bool merged = false;
            for (ConsumableNeed& n : needs) {
                if (n.resource == name) {
                    n.amount = add_held(n.amount, amount);
                    merged = true;
                    break;
                }
            }
            if (!merged) needs.push_back({name, amount});
        }
    }
    return needs;
}

uint64_t consumable_free(cmMachine* machine, const std::string& resource) {
    QwResource* r = machine->getResource(string(resource.c_str()), 0);
    if (!r) return 0;
    // The use in the current range of spaces: the real use outside a
    // backfill cycle, the plan's within it.
    auto it = machine->consumable_used.find(resource);
    const uint64_t used = it == machine->consumable_used.end() ? 0 : it->second.getVirtual();
    return used > r->total() ? 0 : r->total() - used;
}

uint64_t cmMachine::consumableFree(const QwResource& r) { return consumable_free(this, r.name().chars()); }

bool consumables_fit(cmMachine* machine, Node* node, std::string& why) {
    for (const ConsumableNeed& n : node_consumables(node)) {
        const Counter c = counter_of(machine, n.resource);
        if (c == Counter::NONE) continue;
        const bool fl = c == Counter::FLOATING;
        const uint64_t avail = fl ? floating_free(n.resource) : consumable_free(machine, n.resource);
        if (n.amount > avail) {
            why = shortage(n.resource, n.amount, avail, fl);
            return false;
        }
    }
    return true;
}

int32_t consumable_task_slots(cmMachine* machine, Node* node, bool ideal) {
    return task_slots(
        node,
        [machine](const QwResourceReq& r) {
            return cm_schedules_by(r.name.chars()) && machine->getResource(r.name, 0) != nullptr;
        },
        [machine, ideal](const QwResourceReq& r) {
            return ideal ? machine->getResource(r.name, 0)->total() : consumable_free(machine, r.name.chars());
        });
}

std::vector<ConsumableNeed> held_consumables(cmMachine* machine, Node* node, bool must_change) {
    std::vector<ConsumableNeed> held;
    for (const ConsumableNeed& n : node_consumables(node)) {
        QwResource* r = machine->getResource(string(n.resource.c_str()), 0);
        if (r && (must_change || r->preemptable())) held.push_back(n);
    }
    return held;
}

void use_consumables(cmStep* step, cmMachine* machine, Node* node, bool only_preemptable) {
    for (const ConsumableNeed& n : node_consumables(node)) {
        const Counter c = counter_of(machine, n.resource);
        if (c == Counter::NONE) continue;
        if (c == Counter::FLOATING) {
            // The cluster's floating resources are held through a
            // suspension: only a start takes them.
            if (only_preemptable) continue;
            floating_take(n.resource, n.amount);
            step->consumable_charges.push_back({machine, n.resource, n.amount, true});
            continue;
        }
        QwResource* r = machine->getResource(string(n.resource.c_str()), 0);
        if (only_preemptable && !(r && r->preemptable())) continue;
        // Held at the largest amount rather than wrapping.
        cmMachine::ConsumableUse& used = machine->consumable_used[n.resource];
        const uint64_t room = kMax - used.getReal();
        used.increaseReal(n.amount > room ? room : n.amount);
        step->consumable_charges.push_back({machine, n.resource, n.amount, false});
    }
}

void release_consumables(cmStep* step, cmMachine* machine, bool only_preemptable) {
    std::vector<cmStep::ConsumableCharge>& charges = step->consumable_charges;
    size_t kept = 0;
    for (size_t i = 0; i < charges.size(); ++i) {
        cmStep::ConsumableCharge& c = charges[i];
        QwResource* r =
            only_preemptable && !c.floating ? c.machine->getResource(string(c.resource.c_str()), 0) : nullptr;
        if ((machine && c.machine != machine) || (only_preemptable && (c.floating || !(r && r->preemptable())))) {
            charges[kept++] = c;
            continue;
        }
        if (c.floating) {
            floating_give(c.resource, c.amount);
            continue;
        }
        auto it = c.machine->consumable_used.find(c.resource);
        if (it != c.machine->consumable_used.end()) it->second.decreaseReal(c.amount);
    }
    charges.resize(kept);
}

namespace {

// fn(node, instances) for each node of the step with the instances its
// machine list places on the machine; the first node once when no node
// lists a machine (a step placed one instance per machine).
template <class Fn>
void each_node_on(cmStep* step, cmMachine* machine, Fn fn) {
    bool listed = false;
    const QwMachine* m = machine;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        int64_t instances = 0;
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            if (!link->elem || !link->elem->attribute) continue;
            listed = true;
            if (link->elem->object == m) instances += link->elem->attribute->count;
        }
        if (instances > 0) fn(node, instances);
    }
    if (!listed) {
        UiLink<Node>* first = step->nodes.list().get_head();
        fn(first ? first->elem : nullptr, 1);
    }
}

}  // namespace

void use_step_consumables(cmStep* step, cmMachine* machine, bool only_preemptable) {
    // One charge per instance: each is given back with the others.
    each_node_on(step, machine, [&](Node* node, int64_t instances) {
        for (int64_t k = 0; k < instances; ++k) use_consumables(step, machine, node, only_preemptable);
    });
}

std::vector<ConsumableNeed> step_consumables(cmStep* step, cmMachine* machine, bool must_change) {
    std::vector<ConsumableNeed> total;
    each_node_on(step, machine, [&](Node* node, int64_t instances) {
        for (const ConsumableNeed& n : held_consumables(machine, node, must_change)) {
            const uint64_t amount = times_held(n.amount, static_cast<uint64_t>(instances));
            bool merged = false;
            for (ConsumableNeed& t : total)
                if (t.resource == n.resource) {
                    t.amount = add_held(t.amount, amount);
                    merged = true;
                }
            if (!merged) total.push_back({n.resource, amount});
        }
    });
    return total;
}

namespace {

// The machine's own resource of that name (as getResource finds it, with
// no text made).
const QwResource* own_resource(cmMachine* machine, const std::string& name) {
    for (int i = 0; i < machine->resourceCount(); ++i)
        if (const QwResource* r = machine->resource_at(i))
            if (std::strcmp(r->name().chars(), name.c_str()) == 0) return r;
    return nullptr;
}

}  // namespace

bool asks_for_consumables(cmStep* step) {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        while (Task* t = node->tasks.list().next(tc)) {
            if (t->instances <= 0) continue;
            ContextList<QwResourceReq>::cursor_t rc = nullptr;
            while (QwResourceReq* r = t->resourceReqs.list().next(rc))
                if (r->value > 0) return true;
        }
    }
    return false;
}

StepNeeds::StepNeeds(cmStep* step, bool must_change) {
    const int count = step->run_mach ? step->run_mach_count : 0;
    first_.resize(static_cast<size_t>(count));
    from_.assign(static_cast<size_t>(count) + 1, 0);
    if (count == 0) return;
    // Each machine's first position.
    std::unordered_map<const QwMachine*, int> place;
    for (int i = 0; i < count; ++i) {
        cmMachine* m = step->run_mach[i];
        first_[static_cast<size_t>(i)] = m ? place.emplace(m, i).first->second : i;
    }
    // (position, node, instances) of every node on every machine it lists.
    struct Placed {
        int pos;
        size_t node;
        int64_t instances;
    };
    std::vector<Placed> placed;
    std::vector<Node*> nodes;
    std::vector<int> seen(static_cast<size_t>(count), -1);  // last node seen at a position
    std::vector<size_t> slot(static_cast<size_t>(count), 0);
    bool listed = false;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        const size_t k = nodes.size();
        nodes.push_back(node);
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            if (!link->elem || !link->elem->attribute) continue;
            listed = true;
            auto it = place.find(link->elem->object);
            if (it == place.end()) continue;
            const size_t p = static_cast<size_t>(it->second);
            if (seen[p] != static_cast<int>(k)) {
                seen[p] = static_cast<int>(k);
                slot[p] = placed.size();
                placed.push_back({it->second, k, 0});
            }
            placed[slot[p]].instances += link->elem->attribute->count;
        }
    }
    if (!listed) {
        // Placed one instance per machine: the first node on each.
        placed.clear();
        if (nodes.empty()) nodes.push_back(nullptr);
        for (const auto& [m, p] : place) placed.push_back({p, 0, 1});
    }
    // Each node's needs once, with whether the cluster serves each.
    node_needs_.resize(nodes.size());
    std::vector<std::vector<bool>> floats(nodes.size());
    std::vector<bool> gathered(nodes.size(), false);
    std::vector<std::vector<Need>> at(static_cast<size_t>(count));
    for (const Placed& pl : placed) {
        if (pl.instances <= 0) continue;
        if (!gathered[pl.node]) {
            gathered[pl.node] = true;
            node_needs_[pl.node] = node_consumables(nodes[pl.node]);
            for (const ConsumableNeed& n : node_needs_[pl.node])
                floats[pl.node].push_back(must_change && serves_floating(nullptr, n.resource));
        }
        cmMachine* m = step->run_mach[pl.pos];
        const std::vector<ConsumableNeed>& needs = node_needs_[pl.node];
        for (size_t j = 0; j < needs.size(); ++j) {
            const ConsumableNeed& n = needs[j];
            const uint64_t amount = times_held(n.amount, static_cast<uint64_t>(pl.instances));
            if (const QwResource* r = own_resource(m, n.resource)) {
                if (must_change || r->preemptable())
                    at[static_cast<size_t>(pl.pos)].push_back({&n.resource, amount, false});
            } else if (floats[pl.node][j]) {
                at[static_cast<size_t>(pl.pos)].push_back({&n.resource, amount, true});
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        const std::vector<Need>& v = at[static_cast<size_t>(i)];
        needs_.insert(needs_.end(), v.begin(), v.end());
        from_[static_cast<size_t>(i) + 1] = static_cast<uint32_t>(needs_.size());
    }
}

const StepNeeds::Need* StepNeeds::begin(int i) const {
    return needs_.data() + from_[static_cast<size_t>(first_[static_cast<size_t>(i)])];
}

const StepNeeds::Need* StepNeeds::end(int i) const {
    return needs_.data() + from_[static_cast<size_t>(first_[static_cast<size_t>(i)]) + 1];
}
