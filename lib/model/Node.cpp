#include "model/Node.h"

#include "model/AdapterUsage.h"
#include "model/CpuManager.h"

namespace {

template <class R>
Context* make() {
    return new R;
}

[[maybe_unused]] const int node_registered = Context::register_factory(QW_NODE, &make<Node>) &&
                                             Context::register_factory(QW_TASK, &make<Task>) &&
                                             Context::register_factory(QW_RESOURCE_REQ, &make<QwResourceReq>);

int name_matches(Element* key, const string& name) {
    if (!key || key->type() != QW_STRING) return 0;
    string text;
    key->to_string(text);
    return text == name ? 1 : 0;
}

}  // namespace

// ---- QwResourceReq ----

const FieldTable<QwResourceReq>& QwResourceReq::fields() {
    static const FieldTable<QwResourceReq> table{
        field(QW_ResourceReqName, &QwResourceReq::name),
        field(QW_ResourceReqValue, &QwResourceReq::value),
    };
    return table;
}

Element* QwResourceReq::key() { return Element::allocate_string(name); }

int QwResourceReq::matches(Element* k) { return name_matches(k, name); }

// ---- Task ----

Task::Task() {}

const FieldTable<Task>& Task::fields() {
    static const FieldTable<Task> table{
        field(QW_TaskName, &Task::name),
        field(QW_TaskIndex, &Task::index),
        field(QW_TaskType, &Task::taskType),
        field(QW_TaskInstances, &Task::instances),
        record_field<&Task::resourceReqs>(QW_TaskResourceReqs),
        field(QW_TaskExecutable, &Task::executable),
        field(QW_TaskExecArgs, &Task::execArgs),
    };
    return table;
}

Element* Task::key() { return Element::allocate_string(name); }

int Task::matches(Element* k) { return name_matches(k, name); }

void Task::addResourceReq(const string& resource, int64_t amount) {
    if (QwResourceReq* held = getResourceReq(resource)) {
        held->value = amount;
        return;
    }
    ContextList<QwResourceReq>::cursor_t cursor = nullptr;
    resourceReqs.insert_last(new QwResourceReq(resource, amount), cursor);
}

QwResourceReq* Task::getResourceReq(const string& resource) {
    ContextList<QwResourceReq>::cursor_t cursor = nullptr;
    while (QwResourceReq* req = resourceReqs.list().next(cursor)) {
        if (req->name == resource) return req;
    }
    return nullptr;
}

// ---- Node ----

Node::Node() {}

Node::~Node() {
    while (MachineList::AttributedAssociation* a = machines.list().delete_first()) {
        delete a->attribute;
        delete a;
    }
}

NodeMachineUsage::~NodeMachineUsage() {
    for (QwAdapterUsage* u : adapters) {
        if (u) u->rel_ref(nullptr);
    }
    unassignAffinityUsages();
}

void NodeMachineUsage::assignAffinityUsages(const std::vector<CpuUsage*>& cpus,
                                            const std::vector<QwAdapterUsage*>& adapter_usages, int n, int first) {
    for (int i = first; i < first + n; ++i) {
        if (i >= 0 && i < static_cast<int>(cpus.size()) && cpus[i]) {
            cpus[i]->get_ref(nullptr);
            cpu_usages.push_back(cpus[i]);
        }
        if (i >= 0 && i < static_cast<int>(adapter_usages.size()) && adapter_usages[i]) {
            adapter_usages[i]->get_ref(nullptr);
            affinity_adapters.push_back(adapter_usages[i]);
        }
    }
}

void NodeMachineUsage::unassignAffinityUsages() {
    for (CpuUsage* u : cpu_usages) u->rel_ref(nullptr);
    for (QwAdapterUsage* u : affinity_adapters) u->rel_ref(nullptr);
    cpu_usages.clear();
    affinity_adapters.clear();
}

int NodeMachineUsage::removeAdapter(QwAdapterUsage* usage) {
    for (auto it = adapters.begin(); it != adapters.end(); ++it) {
        if (*it != usage) continue;
        adapters.erase(it);
        if (usage) usage->rel_ref(nullptr);
        return 0;
    }
    return -1;
}

NodeMachineUsage* Node::addMachine(QwMachine* m) {
    MachineList::cursor_t c = nullptr;
    if (m && machines.find(*m, c)) {
        ++c->elem->attribute->count;
        return c->elem->attribute;
    }
    NodeMachineUsage* usage = new NodeMachineUsage;
    usage->count = 1;
    machines.insert_last(m, usage, c);
    return usage;
}

int Node::removeMachine(QwMachine* m) {
    MachineList::cursor_t c = nullptr;
    if (!m || !machines.find(*m, c)) return -1;
    MachineList::AttributedAssociation* a = c->elem;
    machines.list().delete_elem(a, c);
    delete a->attribute;
    delete a;
    return 0;
}

QwMachine* Node::firstMachine() {
    UiLink<MachineList::AttributedAssociation>* head = machines.list().get_head();
    return head && head->elem ? head->elem->object : nullptr;
}

const FieldTable<Node>& Node::fields() {
    static const FieldTable<Node> table{
        field(QW_NodeName, &Node::name),
        field(QW_NodeIndex, &Node::index),
        field(QW_NodeMinInstances, &Node::min_instances),
        field(QW_NodeMaxInstances, &Node::max_instances),
        field(QW_NodeRequirements, &Node::requirements),
        field(QW_NodePreferences, &Node::preferences),
        record_field<&Node::tasks>(QW_NodeTasks),
    };
    return table;
}

Element* Node::key() { return Element::allocate_string(name); }

int Node::matches(Element* k) { return name_matches(k, name); }

int32_t Node::initiatorCount(int includeMaster) {
    int32_t count = 0;
    ContextList<Task>::cursor_t cursor = nullptr;
    while (Task* task = tasks.list().next(cursor)) {
        if (task->taskType == Task::TASK_MASTER && !includeMaster) continue;
        count += task->instances;
    }
    return count;
}
