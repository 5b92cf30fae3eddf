#include "Consumables.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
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
    uint64_t used;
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

uint64_t free_of(const FloatingEntry& e) { return e.used > e.total ? 0 : e.total - e.used; }

void floating_take(const std::string& name, uint64_t amount) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    if (FloatingEntry* e = t.find(name)) e->used = add_held(e->used, amount);
}

void floating_give(const std::string& name, uint64_t amount) {
    FloatingTable& t = floating();
    std::lock_guard<std::mutex> hold(t.lock);
    if (FloatingEntry* e = t.find(name)) e->used = e->used > amount ? e->used - amount : 0;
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
        next.push_back({names[i], total, old ? old->used : 0, true});
    }
    for (const FloatingEntry& e : t.entries) {
        bool kept = false;
        for (const FloatingEntry& n : next) kept = kept || n.name == e.name;
        if (!kept && e.used > 0) next.push_back({e.name, 0, e.used, false});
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
        if (e.configured) out.push_back({e.name, e.total, e.used});
    return out;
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
    auto it = machine->consumable_used.find(resource);
    const uint64_t used = it == machine->consumable_used.end() ? 0 : it->second;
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

void use_consumables(cmStep* step, cmMachine* machine, Node* node) {
    for (const ConsumableNeed& n : node_consumables(node)) {
        const Counter c = counter_of(machine, n.resource);
        if (c == Counter::NONE) continue;
        if (c == Counter::FLOATING) {
            floating_take(n.resource, n.amount);
            step->consumable_charges.push_back({machine, n.resource, n.amount, true});
            continue;
        }
        uint64_t& used = machine->consumable_used[n.resource];
        used = add_held(used, n.amount);
        step->consumable_charges.push_back({machine, n.resource, n.amount, false});
    }
}

void release_consumables(cmStep* step, cmMachine* machine) {
    std::vector<cmStep::ConsumableCharge>& charges = step->consumable_charges;
    size_t kept = 0;
    for (size_t i = 0; i < charges.size(); ++i) {
        cmStep::ConsumableCharge& c = charges[i];
        if (machine && c.machine != machine) {
            charges[kept++] = c;
            continue;
        }
        if (c.floating) {
            floating_give(c.resource, c.amount);
            continue;
        }
        auto it = c.machine->consumable_used.find(c.resource);
        if (it == c.machine->consumable_used.end()) continue;
        it->second = it->second > c.amount ? it->second - c.amount : 0;
        if (it->second == 0) c.machine->consumable_used.erase(it);
    }
    charges.resize(kept);
}

void use_step_consumables(cmStep* step, cmMachine* machine) {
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
        // One charge per instance: each is given back with the others.
        for (int64_t k = 0; k < instances; ++k) use_consumables(step, machine, node);
    }
    if (!listed) {
        UiLink<Node>* first = step->nodes.list().get_head();
        use_consumables(step, machine, first ? first->elem : nullptr);
    }
}
