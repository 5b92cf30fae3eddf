#include "model/Consumables.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "model/RecordEnv.h"
#include "model/ScheduledResources.h"
#include "model/cmMachine.h"
#include "model/cmStep.h"
#include "model/Node.h"
#include "model/Resource.h"

namespace {

constexpr uint64_t kMax = ~uint64_t{0};

uint64_t add_held(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t times_held(uint64_t a, uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

// A request's amount in the unit of the machines' resources: a step asks
// for memory in bytes, a machine has it in megabytes (a part of one counts
// as a whole one).
uint64_t scheduled_amount(const QwResourceReq& r) {
    const uint64_t v = static_cast<uint64_t>(r.value);
    const char* name = r.name.chars();
    if (strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0)
        return (v >> 20) + ((v & ((uint64_t{1} << 20) - 1)) != 0 ? 1 : 0);
    return v;
}

// fn(task, request) for every request above 0 of every task of the node
// that has instances, until fn answers false.
template <class Fn>
void each_request(Node* node, Fn fn) {
    if (!node) return;
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* t = node->tasks.list().next(tc)) {
        if (t->instances <= 0) continue;
        ContextList<QwResourceReq>::cursor_t rc = nullptr;
        while (QwResourceReq* r = t->resourceReqs.list().next(rc))
            if (r->value > 0 && !fn(*t, *r)) return;
    }
}

// fn(request) for every request above 0 of the node's own list: what each
// machine of the node needs once, however many instances run there.
template <class Fn>
void each_node_request(Node* node, Fn fn) {
    ContextList<QwResourceReq>* reqs = node ? node->resourceReqsMade() : nullptr;
    if (!reqs) return;
    ContextList<QwResourceReq>::cursor_t rc = nullptr;
    while (QwResourceReq* r = reqs->list().next(rc))
        if (r->value > 0 && !fn(*r)) return;
}

// How many tasks of the node the amounts serve: over every request of one
// task that counted(request) admits, amount_of(request) / the request's
// amount, the smallest; INT32_MAX when no request counts.
template <class Counted, class Amount>
int32_t task_slots(Node* node, Counted counted, Amount amount_of) {
    uint64_t slots = INT32_MAX;
    each_request(node, [&](const Task&, const QwResourceReq& r) {
        if (!counted(r)) return true;
        const uint64_t served = amount_of(r) / scheduled_amount(r);
        if (served < slots) slots = served;
        return true;
    });
    return static_cast<int32_t>(slots);
}

// What is free in the current range of spaces: the real use outside a
// backfill cycle, the plan's within it.
uint64_t free_of(const FloatingTable::Entry& e) {
    const uint64_t used = e.used.getVirtual();
    return used > e.total ? 0 : e.total - used;
}

void floating_take(FloatingTable& t, const std::string& name, uint64_t amount) {
    std::lock_guard<std::mutex> hold(t.lock);
    // Held at the largest amount rather than wrapping.
    if (FloatingTable::Entry* e = t.find(name)) {
        const uint64_t room = kMax - e->used.getReal();
        e->used.increaseReal(amount > room ? room : amount);
    }
}

void floating_give(FloatingTable& t, const std::string& name, uint64_t amount) {
    std::lock_guard<std::mutex> hold(t.lock);
    if (FloatingTable::Entry* e = t.find(name)) e->used.decreaseReal(amount);
}

// The resource a request counts against: the machine's own, else the
// floating one of the machine's environment, else none.
enum class Counter { NONE, MACHINE, FLOATING };

Counter counter_of(cmMachine* machine, const std::string& name) {
    if (machine->getResource(string(name.c_str()), 0)) return Counter::MACHINE;
    return serves_floating(machine->env().floating, machine, name) ? Counter::FLOATING : Counter::NONE;
}

std::string shortage(const std::string& name, uint64_t needed, uint64_t avail, bool floating_resource) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s%s: %llu needed, %llu available", name.c_str(),
                  floating_resource ? " (floating)" : "", static_cast<unsigned long long>(needed),
                  static_cast<unsigned long long>(avail));
    return buf;
}

}  // namespace

FloatingTable::Entry* FloatingTable::find(const std::string& name) {
    for (Entry& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

void set_floating_resources(FloatingTable& t, const std::vector<std::string>& names,
                            const std::vector<int64_t>& amounts) {
    std::lock_guard<std::mutex> hold(t.lock);
    std::vector<FloatingTable::Entry> next;
    for (size_t i = 0; i < names.size() && i < amounts.size(); ++i) {
        const FloatingTable::Entry* old = t.find(names[i]);
        const uint64_t total = amounts[i] < 0 ? 0 : static_cast<uint64_t>(amounts[i]);
        next.push_back({names[i], total, old ? old->used : FloatingLevels(), true});
    }
    for (const FloatingTable::Entry& e : t.entries) {
        bool kept = false;
        for (const FloatingTable::Entry& n : next) kept = kept || n.name == e.name;
        if (!kept && e.used.getReal() > 0) next.push_back({e.name, 0, e.used, false});
    }
    t.entries = std::move(next);
    t.any.store(!t.entries.empty(), std::memory_order_release);
}

void set_floating_resources_from(FloatingTable& t, const Vector<string>& names,
                                 const std::vector<int64_t>& amounts) {
    std::vector<std::string> copy;
    for (int i = 0; i < names.size(); ++i) copy.push_back(names[i].chars());
    set_floating_resources(t, copy, amounts);
}

std::vector<FloatingResource> floating_resources(FloatingTable& t) {
    std::lock_guard<std::mutex> hold(t.lock);
    std::vector<FloatingResource> out;
    for (const FloatingTable::Entry& e : t.entries)
        if (e.configured) out.push_back({e.name, e.total, e.used.getReal(), e.used});
    return out;
}

bool any_floating_resources(const FloatingTable& t) { return t.any.load(std::memory_order_acquire); }

void floating_reset_requirements(FloatingTable& t) {
    if (!t.any.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(t.lock);
    for (FloatingTable::Entry& e : t.entries) e.used.resetRequirement();
}

void floating_change_requirement(FloatingTable& t, const char* resource, uint64_t amount, bool up) {
    std::lock_guard<std::mutex> hold(t.lock);
    for (FloatingTable::Entry& e : t.entries) {
        if (e.name != resource) continue;
        if (up) e.used.increaseRequirement(amount);
        else e.used.decreaseRequirement(amount);
        return;
    }
}

void floating_move_by_requirements(FloatingTable& t, bool give) {
    if (!t.any.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(t.lock);
    for (FloatingTable::Entry& e : t.entries) {
        if (give) e.used.increaseVirtualResourcesByRequirements();
        else e.used.decreaseVirtualResourcesByRequirements();
    }
}

void floating_reset_virtual(FloatingTable& t, int space) {
    if (!t.any.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(t.lock);
    for (FloatingTable::Entry& e : t.entries) e.used.resetVirtual(space);
}

bool serves_floating(FloatingTable& t, cmMachine* machine, const std::string& resource) {
    {
        std::lock_guard<std::mutex> hold(t.lock);
        const FloatingTable::Entry* e = t.find(resource);
        if (!e || !e->configured) return false;
    }
    if (!cm_schedules_by(resource)) return false;
    return !machine || !machine->getResource(string(resource.c_str()), 0);
}

uint64_t floating_free(FloatingTable& t, const std::string& resource) {
    std::lock_guard<std::mutex> hold(t.lock);
    const FloatingTable::Entry* e = t.find(resource);
    return e && e->configured ? free_of(*e) : 0;
}

namespace {

uint64_t floating_total(FloatingTable& t, const std::string& resource) {
    std::lock_guard<std::mutex> hold(t.lock);
    const FloatingTable::Entry* e = t.find(resource);
    return e && e->configured ? e->total : 0;
}

}  // namespace

int32_t floating_task_slots(FloatingTable& t, cmMachine* machine, Node* node, bool ideal) {
    return task_slots(
        node, [&t, machine](const QwResourceReq& r) { return serves_floating(t, machine, r.name.chars()); },
        [&t, ideal](const QwResourceReq& r) {
            return ideal ? floating_total(t, r.name.chars()) : floating_free(t, r.name.chars());
        });
}

bool floating_fit(FloatingTable& t, const std::vector<std::pair<Node*, int64_t>>& placed, std::string& why,
                  bool ideal) {
    std::vector<ConsumableNeed> total;
    for (const auto& p : placed) {
        if (p.second <= 0) continue;
        for (const ConsumableNeed& n : node_consumables(p.first)) {
            if (!serves_floating(t, nullptr, n.resource)) continue;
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
        const uint64_t avail = ideal ? floating_total(t, n.resource) : floating_free(t, n.resource);
        if (n.amount > avail) {
            why = shortage(n.resource, n.amount, avail, true);
            return false;
        }
    }
    return true;
}

std::vector<ConsumableNeed> node_consumables(Node* node) {
    std::vector<ConsumableNeed> needs;
    each_request(node, [&](const Task& t, const QwResourceReq& r) {
        const std::string name = r.name.chars();
        if (!cm_schedules_by(name)) return true;
        const uint64_t amount = times_held(static_cast<uint64_t>(t.instances), scheduled_amount(r));
        for (ConsumableNeed& n : needs)
            if (n.resource == name) {
                n.amount = add_held(n.amount, amount);
                return true;
            }
        needs.push_back({name, amount});
        return true;
    });
    return needs;
}

std::vector<ConsumableNeed> node_own_consumables(Node* node) {
    std::vector<ConsumableNeed> needs;
    each_node_request(node, [&](const QwResourceReq& r) {
        const std::string name = r.name.chars();
        if (!cm_schedules_by(name)) return true;
        for (ConsumableNeed& n : needs)
            if (n.resource == name) {
                n.amount = add_held(n.amount, scheduled_amount(r));
                return true;
            }
        needs.push_back({name, scheduled_amount(r)});
        return true;
    });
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
    // One instance's needs with the node's own added, of the machine's own
    // resources only.
    std::vector<ConsumableNeed> needs = node_consumables(node);
    for (const ConsumableNeed& own : node_own_consumables(node)) {
        if (!machine->getResource(string(own.resource.c_str()), 0)) continue;
        bool merged = false;
        for (ConsumableNeed& n : needs)
            if (n.resource == own.resource) {
                n.amount = add_held(n.amount, own.amount);
                merged = true;
            }
        if (!merged) needs.push_back(own);
    }
    for (const ConsumableNeed& n : needs) {
        const Counter c = counter_of(machine, n.resource);
        if (c == Counter::NONE) continue;
        const bool fl = c == Counter::FLOATING;
        const uint64_t avail = fl ? floating_free(machine->env().floating, n.resource) : consumable_free(machine, n.resource);
        if (n.amount > avail) {
            why = shortage(n.resource, n.amount, avail, fl);
            return false;
        }
    }
    return true;
}

int32_t consumable_task_slots(cmMachine* machine, Node* node, bool ideal) {
    auto avail = [machine, ideal](const std::string& name) {
        return ideal ? machine->getResource(string(name.c_str()), 0)->total() : consumable_free(machine, name);
    };
    // The node's own needs come off first: a machine that cannot meet
    // them serves no task of the node.
    std::vector<ConsumableNeed> left;
    for (const ConsumableNeed& own : node_own_consumables(node)) {
        if (!machine->getResource(string(own.resource.c_str()), 0)) continue;
        const uint64_t a = avail(own.resource);
        if (own.amount > a) return 0;
        left.push_back({own.resource, a - own.amount});
    }
    return task_slots(
        node,
        [machine](const QwResourceReq& r) {
            return cm_schedules_by(r.name.chars()) && machine->getResource(r.name, 0) != nullptr;
        },
        [&](const QwResourceReq& r) {
            for (const ConsumableNeed& l : left)
                if (l.resource == r.name.chars()) return l.amount;
            return avail(r.name.chars());
        });
}

namespace {

// Takes one amount of the machine's own resource and notes it on the step.
void take_own(cmStep* step, cmMachine* machine, const ConsumableNeed& n) {
    // Held at the largest amount rather than wrapping.
    cmMachine::ConsumableUse& used = machine->consumable_used[n.resource];
    const uint64_t room = kMax - used.getReal();
    used.increaseReal(n.amount > room ? room : n.amount);
    step->sched().consumable_charges.push_back({machine, n.resource, n.amount, false});
}

// The node's own needs on the machine, once; only the machine's own
// resources count them.
void use_node_own(cmStep* step, cmMachine* machine, Node* node, bool only_preemptable) {
    for (const ConsumableNeed& n : node_own_consumables(node)) {
        QwResource* r = machine->getResource(string(n.resource.c_str()), 0);
        if (!r || (only_preemptable && !r->preemptable())) continue;
        take_own(step, machine, n);
    }
}

// One instance's needs of the node on the machine.
void use_instance(cmStep* step, cmMachine* machine, Node* node, bool only_preemptable) {
    for (const ConsumableNeed& n : node_consumables(node)) {
        const Counter c = counter_of(machine, n.resource);
        if (c == Counter::NONE) continue;
        if (c == Counter::FLOATING) {
            // The cluster's floating resources are held through a
            // suspension: only a start takes them.
            if (only_preemptable) continue;
            floating_take(machine->env().floating, n.resource, n.amount);
            step->sched().consumable_charges.push_back({machine, n.resource, n.amount, true});
            continue;
        }
        QwResource* r = machine->getResource(string(n.resource.c_str()), 0);
        if (only_preemptable && !(r && r->preemptable())) continue;
        take_own(step, machine, n);
    }
}

}  // namespace

void use_consumables(cmStep* step, cmMachine* machine, Node* node, bool only_preemptable) {
    use_instance(step, machine, node, only_preemptable);
    use_node_own(step, machine, node, only_preemptable);
}

void release_consumables(cmStep* step, cmMachine* machine, bool only_preemptable) {
    std::vector<cmStep::ConsumableCharge>& charges = step->sched().consumable_charges;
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
            floating_give(c.machine->env().floating, c.resource, c.amount);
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
        for (int64_t k = 0; k < instances; ++k) use_instance(step, machine, node, only_preemptable);
        use_node_own(step, machine, node, only_preemptable);
    });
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
    // Nothing to count when no machine of the step has a resource and the
    // cluster has no floating one.
    bool counted = any_floating_resources(step->env().floating);
    for (int i = 0; !counted && step->run_mach && i < step->run_mach_count; ++i)
        counted = step->run_mach[i] && step->run_mach[i]->resourceCount() > 0;
    if (!counted) return false;
    bool asks = false;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        each_request(node, [&](const Task&, const QwResourceReq&) {
            asks = true;
            return false;
        });
        each_node_request(node, [&](const QwResourceReq&) {
            asks = true;
            return false;
        });
        if (asks) return true;
    }
    return false;
}

namespace {

// Whether the cluster configures a floating resource of that name (the
// central manager's list of resources it schedules by asked apart).
bool floating_configured(FloatingTable& t, const char* resource) {
    std::lock_guard<std::mutex> hold(t.lock);
    for (const FloatingTable::Entry& e : t.entries)
        if (e.name == resource) return e.configured;
    return false;
}

// One resource a node's tasks ask for: per instance of the node the sum of
// its tasks' requests (a task's instances times its request), and whether
// the cluster's floating resource of that name may serve it.
struct NodeNeed {
    const char* resource;
    uint64_t amount;
    bool floating;
    // One of the node's own: taken once per machine, not per instance.
    bool once;
};

// The node's needs, appended in the order first requested (node_consumables
// without a copy of the names); requests the central manager does not
// schedule by are left out.
void gather_node_needs(FloatingTable& floating, Node* node, bool must_change, std::vector<NodeNeed>& out) {
    const size_t from = out.size();
    each_request(node, [&](const Task& t, const QwResourceReq& r) {
        const char* name = r.name.chars();
        const uint64_t amount = times_held(static_cast<uint64_t>(t.instances), scheduled_amount(r));
        for (size_t k = from; k < out.size(); ++k)
            if (std::strcmp(out[k].resource, name) == 0) {
                out[k].amount = add_held(out[k].amount, amount);
                return true;
            }
        if (cm_schedules_by(name)) out.push_back({name, amount, must_change && floating_configured(floating, name), false});
        return true;
    });
    // The node's own, of the machines' own resources only.
    const size_t own_from = out.size();
    each_node_request(node, [&](const QwResourceReq& r) {
        const char* name = r.name.chars();
        for (size_t k = own_from; k < out.size(); ++k)
            if (std::strcmp(out[k].resource, name) == 0) {
                out[k].amount = add_held(out[k].amount, scheduled_amount(r));
                return true;
            }
        if (cm_schedules_by(name)) out.push_back({name, scheduled_amount(r), false, true});
        return true;
    });
}

}  // namespace

StepNeeds::StepNeeds(cmStep* step, bool must_change) : floating_(&step->env().floating) {
    const int count = step->run_mach ? step->run_mach_count : 0;
    count_ = static_cast<uint32_t>(count);
    index_.assign(2 * static_cast<size_t>(count) + 1, 0);
    if (count == 0) return;
    // Scratch of the gathering, kept for the thread's next one (a move of
    // the preemption search gathers once per candidate and probe).
    struct Placed {
        uint32_t pos;
        uint32_t node;  // into node_from
        int64_t instances;
    };
    thread_local std::vector<Placed> placed;
    thread_local std::vector<NodeNeed> node_needs;
    thread_local std::vector<uint32_t> node_from;  // per node: its first need and one past its last
    thread_local std::vector<Node*> nodes;
    thread_local std::vector<std::pair<uint32_t, Need>> found;
    placed.clear();
    node_needs.clear();
    node_from.clear();
    nodes.clear();
    found.clear();
    // Each machine's first position: a look along the list for the few
    // machines most steps have, a table beyond.
    constexpr int kLinear = 16;
    std::unordered_map<const QwMachine*, int> place;
    auto position_of = [&](const QwMachine* m) {
        if (count <= kLinear) {
            for (int i = 0; i < count; ++i)
                if (step->run_mach[i] == m) return i;
            return -1;
        }
        auto it = place.find(m);
        return it == place.end() ? -1 : it->second;
    };
    for (int i = 0; i < count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (count > kLinear && m) place.emplace(m, i);
        const int p = m ? position_of(m) : i;
        index_[static_cast<size_t>(i)] = static_cast<uint32_t>(p < 0 ? i : p);
    }
    // Every node's entry for each machine it lists; a machine listed twice
    // by a node counts both.
    bool listed = false;
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = step->nodes.list().next(nc)) {
        const uint32_t k = static_cast<uint32_t>(nodes.size());
        nodes.push_back(node);
        for (auto* link = node->machines.list().get_head(); link; link = link->next) {
            if (!link->elem || !link->elem->attribute) continue;
            listed = true;
            const int p = position_of(link->elem->object);
            if (p >= 0 && link->elem->attribute->count > 0)
                placed.push_back({static_cast<uint32_t>(p), k, link->elem->attribute->count});
        }
    }
    if (!listed) {
        // Placed one instance per machine: the first node on each.
        if (nodes.empty()) nodes.push_back(nullptr);
        for (int i = 0; i < count; ++i)
            if (index_[static_cast<size_t>(i)] == static_cast<uint32_t>(i) && step->run_mach[i])
                placed.push_back({static_cast<uint32_t>(i), 0, 1});
    }
    // Each node's needs once.
    constexpr uint32_t kNone = ~uint32_t{0};
    node_from.assign(2 * nodes.size(), kNone);
    bool ordered = true;
    uint32_t last = 0;
    for (const Placed& pl : placed) {
        uint32_t* range = node_from.data() + 2 * pl.node;
        if (range[0] == kNone) {
            range[0] = static_cast<uint32_t>(node_needs.size());
            gather_node_needs(*floating_, nodes[pl.node], must_change, node_needs);
            range[1] = static_cast<uint32_t>(node_needs.size());
        }
        cmMachine* m = step->run_mach[pl.pos];
        for (uint32_t j = range[0]; j < range[1]; ++j) {
            const NodeNeed& n = node_needs[j];
            const uint64_t amount = n.once ? n.amount : times_held(n.amount, static_cast<uint64_t>(pl.instances));
            if (const QwResource* r = own_resource(m, n.resource)) {
                if (!must_change && !r->preemptable()) continue;
                auto it = m->consumable_used.find(n.resource);
                if (it == m->consumable_used.end()) it = m->consumable_used.emplace(n.resource, cmMachine::ConsumableUse()).first;
                found.push_back({pl.pos, {n.resource, &it->second, amount}});
            } else if (n.floating) {
                found.push_back({pl.pos, {n.resource, nullptr, amount}});
            } else {
                continue;
            }
            ordered = ordered && pl.pos >= last;
            last = pl.pos;
        }
    }
    // By position, in the order found.
    uint32_t* from = index_.data() + count;
    for (const auto& f : found) ++from[f.first + 1];
    for (int i = 0; i < count; ++i) from[i + 1] += from[i];
    needs_.resize(found.size());
    if (ordered) {
        for (size_t k = 0; k < found.size(); ++k) needs_[k] = found[k].second;
        return;
    }
    std::vector<uint32_t> next(from, from + count);
    for (const auto& f : found) needs_[next[f.first]++] = f.second;
}

const StepNeeds::Need* StepNeeds::begin(int i) const {
    return needs_.data() + index_[count_ + index_[static_cast<size_t>(i)]];
}

const StepNeeds::Need* StepNeeds::end(int i) const {
    return needs_.data() + index_[count_ + index_[static_cast<size_t>(i)] + 1];
}
