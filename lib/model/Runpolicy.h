// The run policy of a node: how many starters the node daemon offers and
// has in use, the START expression that decides whether the machine takes
// work, and one run class per job class the node serves.  It travels inside
// the machine record (25034).
//
// QwRunclass: one job class on the node: its class name (its key), the
// number of starters configured for it, its state bits (0x2: drained on the
// node; 0x4 and 0x8: further states the node daemon sets when it merges a
// new run policy) and the starters of the class in use.
//
// Identity: sub_type() QW_RUNPOLICY (72) and QW_RUNCLASS (73).
#pragma once

#include <cstdint>

#include "model/ModelRecord.h"
#include "record/ContextList.h"
#include "stream/Vector.h"
#include "util/QwString.h"

constexpr QW_Type QW_RUNPOLICY = static_cast<QW_Type>(72);
constexpr QW_Type QW_RUNCLASS = static_cast<QW_Type>(73);

class QwRunclass : public ModelRecord<QwRunclass, Context> {
public:
    // The state bits.
    static constexpr int32_t DRAINED = 0x2;

    QwRunclass() = default;
    QwRunclass(const char* name, int32_t starters) : class_name(name), max_starters(starters) {}
    ~QwRunclass() override;

    QW_Type sub_type() const override { return QW_RUNCLASS; }
    const char* type_name() const override { return "QwRunclass"; }
    static const FieldTable<QwRunclass>& fields();

    // For the run-class list: a string element of the class name, and
    // whether key holds it.
    Element* key() { return Element::allocate_string(class_name); }
    int matches(Element* key);
    int enableRoute() { return 1; }

    string class_name;
    int32_t max_starters = 0;
    int32_t state = 0;
    int32_t starter_inuse = 0;

    // The ids of the steps that use starters of the class; sent only while
    // there are some (the machine record then lists the steps running on
    // the node, class by class).
    Vector<string> starter_users;
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    int route(QwStream& stream) override;
    // A step that used n starters of the class leaves: its first entry in
    // starter_users goes (when there is one) and starter_inuse is lowered
    // by n in every case.
    void decr_starter_inuse(int n, string step_id);
};

class QwRunpolicy : public ModelRecord<QwRunpolicy, Context> {
public:
    QwRunpolicy();
    ~QwRunpolicy() override;

    QW_Type sub_type() const override { return QW_RUNPOLICY; }
    const char* type_name() const override { return "QwRunpolicy"; }
    static const FieldTable<QwRunpolicy>& fields();

    // The run classes, in the policy's order.  The list takes a reference
    // on each class it holds and releases it when the class leaves.
    ContextList<QwRunclass>& runclass_list() { return runclasses_; }
    // The run class of that name, or null.
    QwRunclass* find_runclass(const string& name);

    int32_t max_starters = 0;
    int32_t starters_inuse = 0;
    int32_t prestarted_starters = 0;
    // The START expression as its text.
    string start_expr;
    // Which jobs the machine runs: "batch", "interactive", or any other
    // text (the default "general") for both.
    string machine_mode{"general"};

    // A decoded policy that does not say its mode is in the general mode.
    int route(QwStream& stream) override;
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;

private:
    ContextList<QwRunclass> runclasses_;
};
