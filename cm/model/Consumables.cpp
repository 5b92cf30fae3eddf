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
    auto it = machine->consumable_used.find(resource);
    const uint64_t used = it == machine->consumable_used.end() ? 0 : it->second;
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

void use_consumables(cmStep* step, cmMachine* machine, Node* node) {
    for (const ConsumableNeed& n : node_consumables(node)) {
        if (!machine->getResource(string(n.resource.c_str()), 0)) continue;
        uint64_t& used = machine->consumable_used[n.resource];
        used = add_held(used, n.amount);
        step->consumable_charges.push_back({machine, n.resource, n.amount});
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
