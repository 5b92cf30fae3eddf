#include "Consumables.h"

#include <cstdint>
#include <cstdio>

#include "ScheduledResources.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "model/Node.h"
#include "model/Resource.h"

namespace {

constexpr uint64_t kMax = ~uint64_t{0};

uint64_t add_held(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t times_held(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

}  // namespace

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
        if (!machine->getResource(string(n.resource.c_str()), 0)) continue;
        const uint64_t avail = consumable_free(machine, n.resource);
        if (n.amount > avail) {
            char buf[256];
            std::snprintf(buf, sizeof buf, "%s: %llu needed, %llu available", n.resource.c_str(),
                          static_cast<unsigned long long>(n.amount), static_cast<unsigned long long>(avail));
            why = buf;
            return false;
        }
    }
    return true;
}

int32_t consumable_task_slots(cmMachine* machine, Node* node, bool ideal) {
    uint64_t slots = INT32_MAX;
    if (!node) return INT32_MAX;
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* t = node->tasks.list().next(tc)) {
        if (t->instances <= 0) continue;
        ContextList<QwResourceReq>::cursor_t rc = nullptr;
        while (QwResourceReq* r = t->resourceReqs.list().next(rc)) {
            if (r->value <= 0) continue;
            const std::string name = r->name.chars();
            if (!cm_schedules_by(name)) continue;
            QwResource* have = machine->getResource(r->name, 0);
            if (!have) continue;
            const uint64_t amount = ideal ? have->total() : consumable_free(machine, name);
            const uint64_t served = amount / static_cast<uint64_t>(r->value);
            if (served < slots) slots = served;
        }
    }
    return static_cast<int32_t>(slots);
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
    for (const ConsumableNeed& n : held_consumables(machine, node, !only_preemptable)) {
        // Held at the largest amount rather than wrapping.
        cmMachine::ConsumableUse& used = machine->consumable_used[n.resource];
        const uint64_t room = kMax - used.getReal();
        used.increaseReal(n.amount > room ? room : n.amount);
        step->consumable_charges.push_back({machine, n.resource, n.amount});
    }
}

void release_consumables(cmStep* step, cmMachine* machine, bool only_preemptable) {
    std::vector<cmStep::ConsumableCharge>& charges = step->consumable_charges;
    size_t kept = 0;
    for (size_t i = 0; i < charges.size(); ++i) {
        cmStep::ConsumableCharge& c = charges[i];
        QwResource* r = only_preemptable ? c.machine->getResource(string(c.resource.c_str()), 0) : nullptr;
        if ((machine && c.machine != machine) || (only_preemptable && !(r && r->preemptable()))) {
            charges[kept++] = c;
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
