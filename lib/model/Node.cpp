/*
 * Carries a step's node requests: field tables decide how nodes, tasks and resource amounts
 * travel, a node keeps a usage record for each machine entry, and a parser reads resource texts. A
 * usage holds references on adapter and CPU usages and gives them back when it goes. StepNodeList
 * moves between two forms: fold() copies four values out of a plain node and drops the objects,
 * and make_folded() builds them again before the list is read, changed or decoded into. Encoding a
 * folded list goes through a per-thread prototype instead.
 */
#include "model/Node.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <string>

#include "model/AdapterUsage.h"
#include "model/CpuManager.h"
#include "stream/Xdr.h"
#include "util/LazyPart.h"

namespace {

template <class R>
Context* make() {
    return new R;
}

// Runs during static initialisation for its side effect, which is why the variable may be unused.
// The chain stops at the first registration that answers 0.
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
    // Entries are encoded in table order, so moving one changes the bytes a peer receives.
    static const FieldTable<Task> table{
        field(QW_TaskName, &sparse_text<Task, &Task::name>),
        field(QW_TaskIndex, &Task::index),
        field(QW_TaskType, &Task::taskType),
        field(QW_TaskInstances, &Task::instances),
        lazy_record_field<&Task::resourceReqs>(QW_TaskResourceReqs),
        field(QW_TaskExecutable, &Task::executable),
        field(QW_TaskExecArgs, &sparse_text<Task, &Task::execArgs>),
    };
    return table;
}

Element* Task::key() { return Element::allocate_string(name); }

int Task::matches(Element* k) { return name_matches(k, name); }

void Task::addResourceReq(const string& resource, int64_t amount) {
    // The amount replaces the held one: 3 and then 5 for the same name leaves a single record of
    // 5, not 8.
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
    delete resource_reqs_.load(std::memory_order_acquire);
    while (MachineList::AttributedAssociation* a = machines.list().delete_first()) {
        delete a->attribute;
        delete a;
    }
}

NodeMachineUsage::~NodeMachineUsage() {
    // An adapter usage may stand both here and in affinity_adapters. Each place took its own
    // reference, so each gives one back.
    for (QwAdapterUsage* u : adapters) {
        if (u) u->rel_ref(nullptr);
    }
    unassignAffinityUsages();
}

void NodeMachineUsage::assignAffinityUsages(const std::vector<CpuUsage*>& cpus,
                                            const std::vector<QwAdapterUsage*>& adapter_usages, int n, int first) {
    // The index is checked against each sequence on its own, so they may differ in length: with
    // first 2 and n 2, a sequence of three entries gives entry 2 and nothing for 3. Entries are
    // appended to those already held; call unassignAffinityUsages() first to replace them.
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
    // Emptying the vectors keeps a later call, such as the destructor's, from releasing the same
    // references twice.
    cpu_usages.clear();
    affinity_adapters.clear();
}

int NodeMachineUsage::removeAdapter(QwAdapterUsage* usage) {
    for (auto it = adapters.begin(); it != adapters.end(); ++it) {
        if (*it != usage) continue;
        // The entry leaves the vector before its reference is released, so the vector does not
        // point to a usage that the release may end. Erasing invalidates the iterator, hence the
        // return right after; a second entry for the same usage would stay.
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
    // A new usage counts 0, so the first instance is set here; three calls for one machine give
    // one entry with count 3.
    usage->count = 1;
    machines.insert_last(m, usage, c);
    return usage;
}

int Node::removeMachine(QwMachine* m) {
    MachineList::cursor_t c = nullptr;
    if (!m || !machines.find(*m, c)) return -1;
    MachineList::AttributedAssociation* a = c->elem;
    // Takes the whole entry off, whatever its count. It is unlinked before it is freed, and a
    // keeps it reachable once the cursor has moved.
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
        field(QW_NodeName, &sparse_text<Node, &Node::name>),
        field(QW_NodeIndex, &Node::index),
        field(QW_NodeMinInstances, &Node::min_instances),
        field(QW_NodeMaxInstances, &Node::max_instances),
        field(QW_NodeRequirements, &sparse_text<Node, &Node::requirements>),
        field(QW_NodePreferences, &sparse_text<Node, &Node::preferences>),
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
        // With a master task of 1 instance and an ordinary task of 4, the answer is 4, or 5 with
        // includeMaster.
        if (task->taskType == Task::TASK_MASTER && !includeMaster) continue;
        count += task->instances;
    }
    return count;
}

// The node's own requirements travel only when it has some: a node without
// them keeps the bytes it always had.
int Node::encode(QwStream& stream) {
    if (!FieldRecord<Node>::encode(stream)) return 0;
    ContextList<QwResourceReq>* reqs = resourceReqsMade();
    // The list is also left out when wanted_specifications() is set, even if the node has
    // requests.
    if (wanted_specifications() || !reqs || reqs->count() == 0) return 1;
    int32_t number = QW_NodeResourceReqs;
    // The number goes out ahead of the list because decode() is chosen by it; if writing it fails,
    // the list is not sent.
    return Context::report_route(QW_NodeResourceReqs, __PRETTY_FUNCTION__,
                                 xdr_int(stream.xdrs(), &number) && reqs->route(stream));
}

ContextList<QwResourceReq>& Node::resourceReqs() { return lazy_part(resource_reqs_); }

const ContextList<QwResourceReq>& Node::resourceReqsView() const { return lazy_part_view(resource_reqs_); }

int Node::decode(QW_Specification spec, QwStream& stream) {
    if (spec != QW_NodeResourceReqs) return FieldRecord<Node>::decode(spec, stream);
    // Makes the list if the node has none and hands it over as the target, so that the received
    // entries land in the node's own list.
    Element* target = &resourceReqs();
    return Element::route_decode(stream, target);
}

void Node::addResourceReq(const string& resource, int64_t amount) {
    if (QwResourceReq* held = getResourceReq(resource)) {
        held->value = amount;
        return;
    }
    ContextList<QwResourceReq>::cursor_t cursor = nullptr;
    resourceReqs().insert_last(new QwResourceReq(resource, amount), cursor);
}

QwResourceReq* Node::getResourceReq(const string& resource) {
    // Searches without making the list: even an empty one, once made, would keep fold() from
    // folding the step.
    ContextList<QwResourceReq>* reqs = resourceReqsMade();
    if (!reqs) return nullptr;
    ContextList<QwResourceReq>::cursor_t cursor = nullptr;
    while (QwResourceReq* req = reqs->list().next(cursor)) {
        // Names that differ only in case are one resource here: adding "Memory" with 4 after
        // "memory" with 2 leaves one record, still named "memory", of 4.
        if (strcasecmp(req->name.chars(), resource.chars()) == 0) return req;
    }
    return nullptr;
}

// ---- a step's node requests ----

namespace {

// The list a folded one encodes as (one node of one task), one per thread;
// its flags and the node's and task's fields are set from the folded list
// before each use.
struct FoldedPrototype {
    ContextList<Node> list;
    Node* node = new Node;
    Task* task = new Task;
    FoldedPrototype() {
        ContextList<Task>::cursor_t tc = nullptr;
        node->tasks.insert_last(task, tc);
        ContextList<Node>::cursor_t nc = nullptr;
        list.insert_last(node, nc);
    }
};
// A task list with the flags a new one has.
bool default_flags(const ContextList<Task>& list) {
    // A folded list has no room for its task list's flags, so fold() refuses one whose flags
    // differ from those make_folded() would give it.
    return list.auxiliary() == 1 && list.ownership() == 1 && list.refcounting();
}

}  // namespace

// Sets just what the folded form stores, and index 0; the other fields keep their defaults, which
// fold() has checked. Both prototype() and make_folded() use it, so that the encoded and the made
// list agree.
void StepNodeList::set_folded(Node& node, Task& task) const {
    node.index = 0;
    node.min_instances = min_instances_;
    node.max_instances = max_instances_;
    task.index = 0;
    task.instances = task_instances_;
    task.executable = executable_;
}

ContextList<Node>& StepNodeList::prototype() const {
    // One per thread, so that two threads encoding different steps do not overwrite each other's
    // values. The result holds good until the next call on the same thread, so it must be encoded
    // at once.
    thread_local FoldedPrototype proto;
    proto.list.set_auxiliary(auxiliary());
    proto.list.set_ownership(ownership());
    set_folded(*proto.node, *proto.task);
    return proto.list;
}

bool StepNodeList::fold() {
    if (folded()) return true;
    UiChain<Node>& nodes = ContextList<Node>::list();
    if (nodes.get_count() != 1 || !nodes.get_head() || !nodes.get_head()->elem) return false;
    Node* node = nodes.get_head()->elem;
    // Whatever the four stored values cannot express refuses the fold, such as a name, a machine
    // already given or a second task; it would be lost when the node is made again.
    if (node->index != 0 || !node->name.empty() || node->machines.list().get_count() != 0 ||
        !node->requirements.empty() || !node->preferences.empty() || node->resourceReqsMade() ||
        !default_flags(node->tasks) || node->tasks.count() != 1)
        return false;
    UiLink<Task>* first = node->tasks.list().get_head();
    Task* task = first ? first->elem : nullptr;
    if (!task || task->index != 0 || !task->name.empty() || task->taskType != Task::TASK_ORDINARY ||
        task->resourceReqs.made_if() || !task->execArgs.empty())
        return false;
    min_instances_ = node->min_instances;
    max_instances_ = node->max_instances;
    task_instances_ = task->instances;
    executable_ = task->executable;
    // The values are copied out first, since clearing the list may destroy the node and its task.
    ContextList<Node>::clearList();
    folded_.store(true, std::memory_order_release);
    return true;
}

void StepNodeList::make_folded() {
    // One lock for every list: each is made at most once.
    static std::mutex making;
    std::lock_guard<std::mutex> hold(making);
    // Two readers may both have seen the list folded. The second gets the lock after the first has
    // made the node and must leave, or the list would hold two. The lock gives the ordering, so a
    // relaxed load is enough.
    if (!folded_.load(std::memory_order_relaxed)) return;
    Node* node = new Node;
    Task* task = new Task;
    set_folded(*node, *task);
    ContextList<Task>::cursor_t tc = nullptr;
    node->tasks.insert_last(task, tc);
    ContextList<Node>::cursor_t nc = nullptr;
    // The base's insert_last is named on purpose: this class's own would find the list still
    // folded and come back here to take the lock this thread already holds.
    ContextList<Node>::insert_last(node, nc);
    // Cleared last: a reader that sees false goes straight to the chain, so the node must be
    // linked by then.
    folded_.store(false, std::memory_order_release);
}

int StepNodeList::encode(QwStream& stream) {
    // make_folded() leaves the stored values as they are, so an encoding that has begun from them
    // stays right if another thread makes the node meanwhile.
    if (!folded()) return ContextList<Node>::encode(stream);
    return prototype().encode(stream);
}

int StepNodeList::encodeFastPath(QwStream& stream) {
    if (!folded()) return ContextList<Node>::encodeFastPath(stream);
    return prototype().encodeFastPath(stream);
}

int StepNodeList::decode(QW_Specification spec, QwStream& stream) {
    // The base decodes into its own chain and does not know the flag; left folded, the list would
    // go on answering a count of 1.
    make_if_folded();
    return ContextList<Node>::decode(spec, stream);
}

int StepNodeList::decodeFastPath(QwStream& stream) {
    make_if_folded();
    return ContextList<Node>::decodeFastPath(stream);
}

// ---- consumable-resource texts ----

namespace {

// "node_1" is valid, "1node" is not. The casts are needed because the character tests are
// undefined for negative char values.
bool valid_resource_name(const std::string& n) {
    if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// The amount with its unit: 0 valid, 1 not valid, 2 beyond INT64_MAX.
int resource_amount(const std::string& text, int64_t& out) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::size_t i = b;
    while (i < e && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // No leading digit, as in "-5", "kb" or an empty text, is not an amount; out stays unchanged.
    if (i == b) return 1;
    std::string unit;
    for (std::size_t k = i; k < e; ++k) {
        // Blanks between number and unit are skipped, but one inside the unit is kept and spoils
        // it: "10 mb" passes, "10 m b" does not.
        if (std::isspace(static_cast<unsigned char>(text[k])) && unit.empty()) continue;
        unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
    }
    int shift = 0;
    if (unit.empty() || unit == "b") shift = 0;
    else if (unit == "k" || unit == "kb") shift = 10;
    else if (unit == "m" || unit == "mb") shift = 20;
    else if (unit == "g" || unit == "gb") shift = 30;
    else if (unit == "t" || unit == "tb") shift = 40;
    else return 1;
    uint64_t n = 0;
    bool over = false;
    for (std::size_t k = b; k < i; ++k) {
        const uint64_t d = static_cast<uint64_t>(text[k] - '0');
        // Tested before multiplying, so n cannot wrap: at 922337203685477580 a next digit 7 just
        // reaches INT64_MAX and an 8 is over. The unit was judged earlier, so a huge number with a
        // bad unit answers 1, not 2.
        if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) over = true;
        if (!over) n = n * 10 + d;
    }
    // The limit is shifted down rather than the number up, which could lose high bits: 8388607 tb
    // fits, 8388608 tb is beyond.
    if (over || n > (static_cast<uint64_t>(INT64_MAX) >> shift)) {
        out = INT64_MAX;
        return 2;
    }
    out = static_cast<int64_t>(n << shift);
    return 0;
}

}  // namespace

// A broken layout ends the parse with 1 and leaves the entries read so far in out; a bad name or
// amount is merely flagged and parsing goes on. "cpus(2) mem(1 gb)" gives cpus 2 and mem
// 1073741824.
int ParseConsumableResourceNameCount(const string& text, std::vector<ConsumableResourceEntry>& out) {
    out.clear();
    const std::string v = text.chars() ? text.chars() : "";
    std::size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
        if (i >= v.size()) break;
        const std::size_t open = v.find('(', i);
        if (open == std::string::npos) return 1;
        const std::size_t close = v.find(')', open);
        if (close == std::string::npos) return 1;
        std::string name = v.substr(i, open - i);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
        // Refuses an empty name, a blank inside it as in "a b(1)", and a second parenthesis before
        // the closing one as in "a((1))".
        if (name.empty() || name.find_first_of(" \t") != std::string::npos || v.find('(', open + 1) < close) return 1;
        ConsumableResourceEntry e;
        e.name = string(name.c_str());
        if (!valid_resource_name(name)) e.name_flags = 1;
        // In "Mem(1) mem(2)" the second entry gets 2. An invalid name keeps its 1.
        for (const ConsumableResourceEntry& before : out)
            if (!e.name_flags && strcasecmp(before.name.chars(), name.c_str()) == 0) e.name_flags = 2;
        e.value_flags = resource_amount(v.substr(open + 1, close - open - 1), e.value);
        out.push_back(e);
        i = close + 1;
    }
    return 0;
}
