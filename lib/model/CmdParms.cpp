/*
 * Makes the start and preempt parameter records routable: factories registered at start-up create
 * them, and field tables list what is encoded after the base's command type. StartParms keeps its
 * memory amounts outside its table, so its routing methods treat that one specification apart.
 * Incoming amounts pass through store_memories, whichever way they arrive. The verify_content
 * checks look at a filled record and change nothing.
 */
#include "model/CmdParms.h"

#include "stream/NetStream.h"

namespace {

// The command type 0 is only a starting value; a decoded one arrives through the base's field
// table.
Context* make_start_parms() { return new StartParms(0); }
Context* make_preempt_parms() { return new QwPreemptParms(0); }

[[maybe_unused]] const int parms_registered = Context::register_factory(QW_START_PARMS, &make_start_parms) &&
                                              Context::register_factory(QW_PREEMPT_PARMS, &make_preempt_parms);

}  // namespace

// ---- CmdParms ----

const FieldTable<CmdParms>& CmdParms::fields() {
    static const FieldTable<CmdParms> table{
        field(QW_CmdParmsCmdType, &CmdParms::cmdType),
    };
    return table;
}

// ---- StartParms ----

StartParms::StartParms(CmdType type)
    : nodeList(0, 5), devices(0, 5), protocols(0, 5), subsystems(0, 5), windows(0, 5), memories(0, 5) {
    cmdType = type;
}

const FieldTable<StartParms>& StartParms::fields() {
    static const FieldTable<StartParms> table{
        field(QW_StartParmsStepId, &StartParms::stepId),
        field(QW_StartParmsNodeList, &StartParms::nodeList),
        field(QW_StartParmsDevices, &StartParms::devices),
        field(QW_StartParmsProtocols, &StartParms::protocols),
        field(QW_StartParmsSubsystems, &StartParms::subsystems),
        field(QW_StartParmsWindows, &StartParms::windows),
    };
    return table;
}

// The size of devices is what the other four must match. Two devices, protocols, subsystems and
// memories with one window give 0; no devices with three windows gives 1.
int StartParms::verify_content() {
    const int n = devices.size();
    if (n == 0) return 1;
    return protocols.size() == n && subsystems.size() == n && windows.size() == n && memories.size() == n ? 1 : 0;
}

int StartParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__) &&
           route_variable(stream, QW_StartParmsMemories, __PRETTY_FUNCTION__);
}

int StartParms::decode(QW_Specification spec, QwStream& stream) {
    if (spec != QW_StartParmsMemories) return FieldRecord<StartParms, CmdParms>::decode(spec, stream);
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) return 0;
    // The entries are copied out of the element, so it can be discarded whether or not they were
    // accepted.
    int ok = store_memories(value);
    Element::discard(value);
    return ok;
}

// The amounts travel as a 64-bit array holding the same bits.
Element* StartParms::fetch(QW_Specification spec) {
    if (spec != QW_StartParmsMemories) return FieldRecord<StartParms, CmdParms>::fetch(spec);
    Vector<long long>* wire = new Vector<long long>(memories.size(), 5);
    // The cast keeps the bits: 18446744073709551615 travels as -1, and store_memories casts it
    // back to the same amount.
    for (int i = 0; i < memories.size(); ++i) (*wire)[i] = static_cast<long long>(memories[i]);
    return Element::allocate_array(QW_INT64, wire, 1);
}

int StartParms::do_insert(QW_Specification spec, Element* value) {
    if (spec != QW_StartParmsMemories) return FieldRecord<StartParms, CmdParms>::do_insert(spec, value);
    return store_memories(value);
}

// Unlike do_insert, this takes the element over and deallocates it even when it is refused. A null
// value gives 0.
int StartParms::insert(QW_Specification spec, Element* value) {
    if (spec != QW_StartParmsMemories) return FieldRecord<StartParms, CmdParms>::insert(spec, value);
    int ok = store_memories(value);
    if (value) value->deallocate();
    return ok;
}

// Only a 64-bit array is taken; its entries replace the amounts held.
int StartParms::store_memories(Element* value) {
    ArrayElement* array = dynamic_cast<ArrayElement*>(value);
    if (!array || array->element_type() != QW_INT64) return 0;
    // The entries go into a separate vector first, so a failed conversion leaves the amounts held
    // as they were; clearing memories earlier would lose them.
    Vector<long long> wire(0, 5);
    if (!array->to_vector(wire)) return 0;
    memories.clear();
    for (int i = 0; i < wire.size(); ++i) memories[i] = static_cast<unsigned long long>(wire[i]);
    return 1;
}

// ---- QwPreemptParms ----

QwPreemptParms::QwPreemptParms(CmdType type)
    : type(TYPE_NOT_SET), method(0), userList(0, 5), hostList(0, 5), jobList(0, 5), stepList(0, 5) {
    // Here type is the constructor's argument, which hides the member of the same name; the member
    // stays TYPE_NOT_SET until it is filled in.
    cmdType = type;
}

const FieldTable<QwPreemptParms>& QwPreemptParms::fields() {
    static const FieldTable<QwPreemptParms> table{
        field(QW_PreemptParmsStepId, &QwPreemptParms::stepId),
        field(QW_PreemptParmsType, &QwPreemptParms::type),
        field(QW_PreemptParmsMethod, &QwPreemptParms::method),
        field(QW_PreemptParmsUserList, &QwPreemptParms::userList),
        field(QW_PreemptParmsHostList, &QwPreemptParms::hostList),
        field(QW_PreemptParmsJobList, &QwPreemptParms::jobList),
        field(QW_PreemptParmsStepList, &QwPreemptParms::stepList),
        field(QW_PreemptParmsExtraText, &QwPreemptParms::extraText),
    };
    return table;
}

// Because type starts at -1, a record whose type never arrived is refused instead of passing for
// PREEMPT, which is 0. The method, the step id and the lists are not examined.
int QwPreemptParms::verify_content() { return type == PREEMPT || type == RESUME ? 1 : 0; }

int QwPreemptParms::encode(QwStream& stream) {
    return CmdParms::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}
