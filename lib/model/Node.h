// The node requests of a step and their tasks.
//
// A Node asks for between minInstances and maxInstances machines, each of
// which runs the node's tasks; a Task gives how many instances of it run on
// each of those machines and the consumable resources each instance needs
// (QwResourceReq records).  Every record here travels by the specification
// numbers of its field table (record/spec/StepSpecs.h); the lists travel as
// context lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "record/Context.h"
#include "record/ContextList.h"
#include "record/Element.h"
#include "record/FieldTable.h"
#include "record/LazyContextList.h"
#include "util/AttributedList.h"
#include "util/QwString.h"
#include "model/SparseText.h"

class QwMachine;
class QwAdapterUsage;
class CpuUsage;

constexpr QW_Type QW_NODE = static_cast<QW_Type>(36);
constexpr QW_Type QW_TASK = static_cast<QW_Type>(63);
constexpr QW_Type QW_RESOURCE_REQ = static_cast<QW_Type>(64);

// One consumable resource that a task instance needs: its name and amount.
class QwResourceReq : public FieldRecord<QwResourceReq> {
public:
    QwResourceReq() = default;
    QwResourceReq(const string& n, int64_t v) : name(n), value(v) {}

    QW_Type sub_type() const override { return QW_RESOURCE_REQ; }
    const char* type_name() const override { return "QwResourceReq"; }
    static const FieldTable<QwResourceReq>& fields();

    // A string element of the name; matches answers 1 for a string element
    // holding the name.
    Element* key();
    int matches(Element* key);
    int enableRoute() { return 1; }

    string name;
    int64_t value = 0;
};

class Task : public FieldRecord<Task> {
public:
    // Task types (taskType).
    enum : int32_t { TASK_ORDINARY = 0, TASK_MASTER = 1 };

    Task();

    QW_Type sub_type() const override { return QW_TASK; }
    const char* type_name() const override { return "Task"; }
    static const FieldTable<Task>& fields();

    Element* key();
    int matches(Element* key);
    int enableRoute() { return 1; }

    // Adds a request for amount of the named resource, or sets the amount
    // of the request already held for that name.
    void addResourceReq(const string& resource, int64_t amount);
    // The request for the named resource; null when the task has none.
    QwResourceReq* getResourceReq(const string& resource);

    // (index first: it takes the place the record's count leaves free.)
    int32_t index = 0;
    // The name and the arguments, which most tasks leave empty, cost a
    // pointer while empty.
    SparseText name;
    int32_t taskType = TASK_ORDINARY;
    // Instances of the task on each machine of its node.
    int32_t instances = 0;
    // Its consumable resources, which most tasks leave empty.
    LazyContextList<QwResourceReq> resourceReqs;
    string executable;  // the program the task runs; empty: the job's script
    SparseText execArgs;  // its arguments as one text
};

// What a node of a step holds on one machine it was given: how many of the
// node's instances run there and the adapter usages of their tasks (one
// reference each, released when the usage goes).
class NodeMachineUsage {
public:
    NodeMachineUsage() = default;
    ~NodeMachineUsage();
    NodeMachineUsage(const NodeMachineUsage&) = delete;
    NodeMachineUsage& operator=(const NodeMachineUsage&) = delete;

    // Takes the usage off the list and releases it; 0, or -1 when the list
    // does not hold it.
    int removeAdapter(QwAdapterUsage* usage);
    QwAdapterUsage* firstAdapter() const { return adapters.empty() ? nullptr : adapters.front(); }

    int32_t count = 0;
    std::vector<QwAdapterUsage*> adapters;
    // The machine's virtual address for the checkpoint library (job
    // information file only, not on the wire).
    string vip;
    // The machine's primary adapter and its network, for a step of the
    // checkpoint/restart technology (cmStep::ckptgridAddPrxPmdAdapterInfo).
    string adapterName;
    string adapterNetwork;

    // The affinity usages of the instance's tasks first .. first+count-1
    // out of a placement's per-task sequences: the CPU usages and the
    // adapter usages (null entries skipped), one reference taken on each.
    void assignAffinityUsages(const std::vector<CpuUsage*>& cpus, const std::vector<QwAdapterUsage*>& adapter_usages,
                              int count, int first);
    // Gives the affinity usages up again (their references released).
    void unassignAffinityUsages();
    bool hasAffinityUsages() const { return !cpu_usages.empty() || !affinity_adapters.empty(); }
    std::vector<CpuUsage*> cpu_usages;
    std::vector<QwAdapterUsage*> affinity_adapters;
};

class Node : public FieldRecord<Node> {
public:
    using MachineList = AttributedList<QwMachine, NodeMachineUsage>;

    Node();
    ~Node() override;

    QW_Type sub_type() const override { return QW_NODE; }
    const char* type_name() const override { return "Node"; }
    static const FieldTable<Node>& fields();
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;

    Element* key();
    int matches(Element* key);
    int enableRoute() { return 1; }

    int32_t minInstances() const { return min_instances; }
    int32_t maxInstances() const { return max_instances; }
    // The task instances that run on each machine of the node: the sum of
    // the instances of its tasks; the master task of a parallel step counts
    // only when includeMaster is not 0.
    int32_t initiatorCount(int includeMaster);

    // The machines the scheduler gave the node, in the order given.  One
    // instance more on machine m: m's usage counts one more, or m is
    // appended with a usage of one instance.  Answers m's usage.
    NodeMachineUsage* addMachine(QwMachine* m);
    // Takes m and its usage off the node; 0, or -1 when the node holds no m.
    int removeMachine(QwMachine* m);
    // The first machine of the list; null when the node holds none.
    QwMachine* firstMachine();
    // (index first: it takes the place the record's count leaves free.)
    int32_t index = 0;
    MachineList machines;

    // The name and the expressions, which most nodes leave empty, cost a
    // pointer while empty.
    SparseText name;
    int32_t min_instances = 1;
    int32_t max_instances = 1;
    SparseText requirements;
    SparseText preferences;
    ContextList<Task> tasks;
    // The consumable resources each machine of the node needs as a whole
    // (node_resources), beside those of its task instances: made when the
    // first is added (or a received node brings some); while none was,
    // resourceReqsView() is an empty list of the defaults.
    ContextList<QwResourceReq>& resourceReqs();
    const ContextList<QwResourceReq>& resourceReqsView() const;
    ContextList<QwResourceReq>* resourceReqsMade() const { return resource_reqs_.load(std::memory_order_acquire); }
    void addResourceReq(const string& resource, int64_t amount);
    // The request for the named resource (case-blind); null when none.
    QwResourceReq* getResourceReq(const string& resource);

private:
    // Set once, by exchange, so that two first users do not both make it.
    std::atomic<ContextList<QwResourceReq>*> resource_reqs_{nullptr};
};

// A step's node requests.  Most queued steps ask for one node of one
// ordinary task with nothing else set; such a list may be folded: it then
// holds only the node's counts and the task's instances and program, and
// makes the Node and its Task when they are first asked for (list(),
// insert_last, clearList).  Making them is race-free, so a reader under a
// shared hold of the step may be the first.  count(), plain() and encoding
// answer without making them: a folded list encodes (tagged and fast path)
// the bytes the made list would.  Decoding into a folded list makes it
// first.
class StepNodeList : public ContextList<Node> {
public:
    // The counts of a folded list's node and task.
    struct Plain {
        int32_t min_instances;
        int32_t max_instances;
        int32_t task_instances;
    };

    StepNodeList() = default;

    UiChain<Node>& list() {
        make_if_folded();
        return ContextList<Node>::list();
    }
    int count() const { return folded() ? 1 : ContextList<Node>::count(); }
    void insert_last(Node* element, cursor_t& cursor) {
        make_if_folded();
        ContextList<Node>::insert_last(element, cursor);
    }
    void clearList() {
        make_if_folded();
        ContextList<Node>::clearList();
    }

    // Folds the list when it holds one plain node (and is not folded
    // already); answers whether it is folded.  Only while no other thread
    // can reach the list (as the step is taken in).
    bool fold();
    bool folded() const { return folded_.load(std::memory_order_acquire); }
    // The folded node's and task's counts; none when the list is not folded.
    std::optional<Plain> plain() const {
        if (!folded()) return std::nullopt;
        return Plain{min_instances_, max_instances_, task_instances_};
    }

    int encode(QwStream& stream) override;
    int encodeFastPath(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    int decodeFastPath(QwStream& stream) override;

private:
    void make_if_folded() {
        if (folded()) make_folded();
    }
    void make_folded();
    // The folded node and task as they are made (index 0 both).
    void set_folded(Node& node, Task& task) const;
    ContextList<Node>& prototype() const;

    // While folded (a step holds these in its record: 40 bytes).
    string executable_;
    int32_t min_instances_ = 1;
    int32_t max_instances_ = 1;
    int32_t task_instances_ = 0;
    std::atomic<bool> folded_{false};
};

// One entry of a consumable-resource text, "Name(amount[ unit]) ...".
struct ConsumableResourceEntry {
    string name;
    int64_t value = 0;
    // 1: not a valid resource name; 2: named before in the text.
    int name_flags = 0;
    // 1: not a valid amount; 2: beyond INT64_MAX (value holds INT64_MAX).
    int value_flags = 0;
};
// Parses a resources or node_resources text into its entries, in order
// (an amount may carry a unit: b, kb, mb, gb, tb or k, m, g, t, powers of
// 1024).  0, or 1 when the text is not a list of Name(amount) items.
int ParseConsumableResourceNameCount(const string& text, std::vector<ConsumableResourceEntry>& out);
