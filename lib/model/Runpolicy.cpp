/*
 * Implements the run policy of a node and its run classes as records that encode and decode
 * themselves. Plain members travel through the field tables; starter_users and machine_mode are
 * appended by hand after them, and only when they differ from their defaults. Because an omitted
 * value leaves no trace in the bytes, each route() restores the default before decoding.
 */
#include "model/Runpolicy.h"

namespace {

Context* make_runpolicy() { return new QwRunpolicy; }
Context* make_runclass() { return new QwRunclass; }

[[maybe_unused]] const int runpolicy_registered = Context::register_factory(QW_RUNPOLICY, &make_runpolicy);
[[maybe_unused]] const int runclass_registered = Context::register_factory(QW_RUNCLASS, &make_runclass);

}  // namespace

QwRunclass::~QwRunclass() {}

void QwRunclass::decr_starter_inuse(int n, string step_id) {
    const int count = starter_users.size();
    for (int i = 0; i < count; ++i) {
        // Only the first matching entry is dropped, so a step listed twice stays listed once: {a,
        // b, a} without a becomes {b, a}.
        if (starter_users[i] != step_id) continue;
        Vector<string> kept(0, 5);
        for (int j = 0; j < count; ++j)
            if (j != i) kept.insert(starter_users[j]);
        starter_users = kept;
        break;
    }
    starter_inuse -= n;
}

const FieldTable<QwRunclass>& QwRunclass::fields() {
    static const FieldTable<QwRunclass> table{
        field(QW_RunclassName, &QwRunclass::class_name),
        field(QW_RunclassMaxStarters, &QwRunclass::max_starters),
        field(QW_RunclassState, &QwRunclass::state),
        field(QW_RunclassStartersInUse, &QwRunclass::starter_inuse),
    };
    return table;
}

int QwRunclass::route(QwStream& stream) {
    // A decoded class lists only the users its record names.
    if (stream.xdrs()->x_op == XDR_DECODE) starter_users.clear();
    return ModelRecord::route(stream);
}

int QwRunclass::encode(QwStream& stream) {
    if (!ModelRecord::encode(stream)) return 0;
    // A caller that asked for particular specifications gets no extra field appended.
    if (starter_users.size() < 1 || wanted_specifications()) return 1;
    int32_t number = QW_RunclassStarterUsers;
    // The specification number goes ahead of the list, since decode() chooses the member by that
    // number. If writing the number fails, the list is not attempted.
    return Context::report_route(QW_RunclassStarterUsers, __PRETTY_FUNCTION__,
                                 xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, starter_users));
}

int QwRunclass::decode(QW_Specification spec, QwStream& stream) {
    if (spec == QW_RunclassStarterUsers) return plain_wire::decode(stream, starter_users);
    return ModelRecord::decode(spec, stream);
}

int QwRunclass::matches(Element* key) {
    // A null key or one that is not a string counts as no match, and its text is never read.
    if (!key || key->type() != QW_STRING) return 0;
    string text;
    key->to_string(text);
    return text == class_name ? 1 : 0;
}

QwRunpolicy::QwRunpolicy() { runclasses_.set_ownership(0); }

QwRunpolicy::~QwRunpolicy() {}

const FieldTable<QwRunpolicy>& QwRunpolicy::fields() {
    static const FieldTable<QwRunpolicy> table{
        field(QW_RunpolicyMaxStarters, &QwRunpolicy::max_starters),
        field(QW_RunpolicyStartersInUse, &QwRunpolicy::starters_inuse),
        field(QW_RunpolicyPrestartedStarters, &QwRunpolicy::prestarted_starters),
        field(QW_RunpolicyStartExpression, &QwRunpolicy::start_expr),
        record_field<&QwRunpolicy::runclasses_>(QW_RunpolicyRunclassList),
    };
    return table;
}

int QwRunpolicy::route(QwStream& stream) {
    if (stream.xdrs()->x_op == XDR_DECODE) machine_mode = string("general");
    return ModelRecord::route(stream);
}

// A machine in the general mode is sent as it always was.
int QwRunpolicy::encode(QwStream& stream) {
    if (!ModelRecord::encode(stream)) return 0;
    // The default mode is left out, and the receiver's route() supplies it again: "batch" is sent,
    // "general" is not.
    if (machine_mode == "general" || wanted_specifications()) return 1;
    int32_t number = QW_RunpolicyMachineMode;
    return Context::report_route(QW_RunpolicyMachineMode, __PRETTY_FUNCTION__,
                                 xdr_int(stream.xdrs(), &number) && plain_wire::encode(stream, machine_mode));
}

int QwRunpolicy::decode(QW_Specification spec, QwStream& stream) {
    // machine_mode has no row in fields(), so its number must be caught before the table-driven
    // decode.
    if (spec == QW_RunpolicyMachineMode) return plain_wire::decode(stream, machine_mode);
    return ModelRecord::decode(spec, stream);
}

// Searches in list order and returns the first match. No reference is taken for the caller, so the
// pointer is good only while something else, such as the list, keeps the class.
QwRunclass* QwRunpolicy::find_runclass(const string& name) {
    UiList<QwRunclass>::cursor_t cursor = nullptr;
    while (QwRunclass* runclass = runclasses_.list().next(cursor)) {
        if (runclass->class_name == name) return runclass;
    }
    return nullptr;
}
