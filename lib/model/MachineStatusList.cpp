/*
 * Holds an ordered list that pairs machines with their statuses and carries it over an XDR stream
 * in two forms. The tagged form goes through route, encode and decode and closes its entries with
 * a marker string; the fast path writes a count and then bare entries. Both decoders put the
 * received merge mode on the stream, empty the list when it is 0, and let entry_for find or append
 * the entry for each key. Every entry owns one reference to its machine and one to its status,
 * given back in removeAll. Both encoders change the stream's auxiliary setting and both decoding
 * paths its list update mode, so each puts the old value back before returning.
 */
#include "model/MachineStatusList.h"

#include <cstring>
#include <vector>

#include "log/Debug.h"
#include "record/ContextList.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

using List = AttributedList<QwMachine, Status>;

// The flag, its value under a route mode, and the integer pairs travel as
// a context list's do.
using context_list_detail::read_integer;
using context_list_detail::route_pair;
bool locate_travels() { return context_list_detail::auxiliary_travels(); }
// Encoding inside a list (a step's machines in a job's record) or an
// answer that found the peer already, the answer found there.
bool locate_travels_encoding() {
    // The scope object has to be alive while travels() is evaluated; it ends only after the return
    // value is computed.
    const context_list_detail::AuxiliaryScope scope;
    return scope.travels();
}
int32_t locate_value(int mode, int32_t own) { return context_list_detail::flag_value(mode, own); }

bool is_end_marker(Element* key) {
    // The type is tested first, so a key that is not a string is never taken for the marker and
    // goes on to be looked up as an entry.
    if (key->type() != QW_STRING) return false;
    string text;
    key->to_string(text);
    return std::strcmp(text.chars(), List::END_MARKER) == 0;
}

// Reads the machine record of an entry into a record of its own, which
// must carry the name of the machine the entry is for; the indexed machine
// is left as it is.
int read_machine_record(QwStream& stream, Machine& machine) {
    // The scratch record takes the bytes off the stream, so the status that follows is read from
    // the right place even though the machine's fields are dropped. A name mismatch turns a
    // successful decode into a failure.
    QwMachine* scratch = new QwMachine;
    scratch->get_ref("read_machine_record");
    Element* target = scratch;
    int ok = Element::route_decode(stream, target);
    if (ok && strcmpx(scratch->name().chars(), machine.name().chars()) != 0) ok = 0;
    scratch->rel_ref("read_machine_record");
    return ok;
}

// Sends the machine record of an entry: a QwMachine as itself; a daemon's
// own kind of machine record (the node's, say) as a QwMachine of its name.
int route_machine(QwStream& stream, Machine& machine) {
    if (QwMachine* plain = dynamic_cast<QwMachine*>(&machine)) return plain->route(stream);
    QwMachine* named = new QwMachine;
    named->get_ref("route_machine");
    named->init(machine.name());
    const int ok = named->route(stream);
    named->rel_ref("route_machine");
    return ok;
}

const char* const LIST_LABEL = "AttributedList<QwMachine, Status>";

// The smallest fast-path entry on the wire: a key element (type code and a
// four-byte value) and the sub-type.
constexpr uint32_t FAST_PATH_MIN_ENTRY = 12;

}  // namespace

List::~AttributedList() { removeAll(); }

// Takes the list's own references, so callers keep theirs and still have to release them. Neither
// pointer may be null here. On return c stands on the new link, which entry_for relies on.
void List::insert_last(Machine* machine, Status* status, cursor_t& c) {
    machine->get_ref(LIST_LABEL);
    status->get_ref(LIST_LABEL);
    list_.insert_last(new AttributedAssociation{machine, status}, c);
}

void List::insert_first(Machine* machine, Status* status, cursor_t& c) {
    machine->get_ref(LIST_LABEL);
    status->get_ref(LIST_LABEL);
    list_.insert_first(new AttributedAssociation{machine, status}, c);
}

// Unlinks each association before releasing what it holds. The label matches the one used on
// insertion, so gets and releases pair up.
void List::removeAll() {
    while (AttributedAssociation* a = list_.delete_first()) {
        if (a->attribute) a->attribute->rel_ref(LIST_LABEL);
        if (a->object) a->object->rel_ref(LIST_LABEL);
        delete a;
    }
}

// Looks for the same object by address, not by name. The search begins at c itself, or at the head
// if c is null, and wraps once round; on a hit c is left on the entry. An empty list returns 0
// with c untouched.
int List::find(Machine& machine, cursor_t& c) {
    if (list_.get_count() == 0) return 0;
    if (!c) c = list_.get_head();
    const cursor_t start = c;
    do {
        if (c->elem && c->elem->object == &machine) return 1;
        c = c->next ? c->next : list_.get_head();
    } while (c != start);
    return 0;
}

// The returned status is still owned by the list: no reference is added for the caller, so it must
// not be used after removeAll unless the caller takes one.
Status* List::statusOf(Machine& machine) {
    cursor_t c = nullptr;
    return find(machine, c) ? c->elem->attribute : nullptr;
}

Status* List::findOrAppend(Machine& machine) {
    if (Status* held = statusOf(machine)) return held;
    Status* status = new Status(machine.name());
    cursor_t c = nullptr;
    insert_last(&machine, status, c);
    return status;
}

// ---- routing ----

int List::route(QwStream& stream) {
    // Only decoding changes the list update mode, when the merge item arrives. Restoring it, on
    // failure too, keeps this list's mode from leaking into whatever is read next from the stream.
    if (stream.xdrs()->x_op != XDR_DECODE) return Context::route(stream);
    const int saved = stream.list_update_mode();
    const int result = Context::route(stream);
    stream.set_list_update_mode(saved);
    return result;
}

int List::encode(QwStream& stream) {
    const int mode = stream.auxiliary_setting();
    // The setting is 2 while the contents are written; the caller's mode is kept for the locate
    // flag and put back at the end. Failures leave the loop through result rather than by
    // returning, so the restore always runs.
    stream.set_auxiliary_setting(2);
    if (locate_travels_encoding()) {
        // The outcome of the locate flag does not decide the result.
        if (mode == 2) {
            route_variable(stream, QW_AttributedListLocate, "virtual int AttributedList<QwMachine, Status>::encode(QwStream&)");
        } else {
            route_pair(stream, QW_AttributedListLocate, locate_value(mode, locate_));
        }
    }
    // Merge has to go out before the elements: the decoder takes the mode from the stream when it
    // starts on the entries, and emptying the list later would drop them.
    int result = route_pair(stream, QW_AttributedListMerge, stream.list_update_mode());
    if (result) {
        int32_t number = QW_AttributedListElements;
        result = xdr_int(stream.xdrs(), &number);
    }
    cursor_t c = nullptr;
    while (result) {
        AttributedAssociation* a = list_.next(c);
        if (!a) break;
        // Machines not enabled for routing are passed over without a trace; with no count in this
        // form, the reader needs no notice of them.
        if (a->object->enableRoute() != 1) continue;
        Element* key = a->object->key();
        result = key ? key->route(stream) : 0;
        if (key) key->deallocate();
        if (result) result = route_machine(stream, *a->object);
        if (result && a->attribute) result = a->attribute->route(stream);
    }
    if (result) {
        Element* marker = Element::allocate_string(END_MARKER);
        result = marker->route(stream);
        marker->deallocate();
    }
    stream.set_auxiliary_setting(mode);
    return result ? 1 : 0;
}

int List::decode(QW_Specification spec, QwStream& stream) {
    switch (spec) {
    case QW_AttributedListMerge: {
        int32_t merge = 0;
        if (!read_integer(stream, merge)) return 0;
        stream.set_list_update_mode(merge);
        if (merge == 0) removeAll();
        return 1;
    }
    case QW_AttributedListElements:
        return decode_elements(stream);
    default:
        return Context::decode(spec, stream);
    }
}

// Unlike find, this asks the machine whether it matches the key, and starts after the hint. With
// A, B, C held and the hint on A, it tries B, C, then A; with the hint on C, it wraps and starts
// at A. A miss leaves the hint alone.
List::AttributedAssociation* List::match(Element* key, cursor_t& hint) {
    if (list_.get_count() == 0) return nullptr;
    // From the link after the last hit round to it: a list received in the
    // order it is held finds each entry at the first look.
    cursor_t c = hint && hint->next ? hint->next : list_.get_head();
    const cursor_t start = c;
    do {
        if (c->elem->object->matches(key)) {
            hint = c;
            return c->elem;
        }
        c = c->next ? c->next : list_.get_head();
    } while (c != start);
    return nullptr;
}

// Only mode 1 reuses a held entry; under any other value each key appends a new one, so a repeated
// name gives two entries. A key that is not a string, an empty name or a failed lookup yields
// null, which fails the decode.
List::AttributedAssociation* List::entry_for(Element* key, int merge, cursor_t& hint) {
    if (merge == 1) {
        if (AttributedAssociation* a = match(key, hint)) return a;
    }
    if (key->type() != QW_STRING) return nullptr;
    string name;
    key->to_string(name);
    if (name.length() == 0) return nullptr;
    Machine* machine = nullptr;
    // A private list gets a fresh record that is not entered in the index. Otherwise locate_ picks
    // between the index's find, for 1, and its get.
    if (locate_ == LOCATE_PRIVATE) {
        machine = new QwMachine;
        machine->get_ref(LIST_LABEL);
        machine->init(name);
    } else {
        // The machines of the owner the decoding thread works for.
        MachineIndex& index = MachineIndex::current();
        machine = locate_ == 1 ? index.find(name.chars()) : index.get(name.chars());
    }
    if (!machine) return nullptr;
    Status* status = new Status(name);
    cursor_t c = nullptr;
    insert_last(machine, status, c);
    // Must come after insert_last: for a private machine the count goes 1, 2, 1, whereas releasing
    // first would drop the last reference.
    machine->rel_ref(LIST_LABEL);  // the lookup's; the list holds its own
    return c->elem;
}

// Each round reads key, machine record and status in the order encode wrote them. A failure midway
// returns 0 and leaves the entries taken so far in the list.
int List::decode_elements(QwStream& stream) {
    const int merge = stream.list_update_mode();
    cursor_t hint = nullptr;
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(stream, key)) return 0;
        if (is_end_marker(key)) {
            Element::discard(key);
            return 1;
        }
        AttributedAssociation* a = entry_for(key, merge, hint);
        Element::discard(key);
        if (!a) return 0;
        if (!read_machine_record(stream, *a->object)) return 0;
        // Starting from the held status instead of null makes the decode fill the entry's own
        // object.
        Element* status = a->attribute;
        if (!Element::route_decode(stream, status)) return 0;
    }
}

int List::routeFastPath(QwStream& stream) {
    switch (stream.xdrs()->x_op) {
    case XDR_ENCODE: return encodeFastPath(stream);
    case XDR_DECODE: return decodeFastPath(stream);
    default: return 0;
    }
}

int List::encodeFastPath(QwStream& stream) {
    XDR* xdrs = stream.xdrs();
    const int mode = stream.auxiliary_setting();
    stream.set_auxiliary_setting(2);
    int result = 1;
    if (locate_travels_encoding()) {
        int32_t value = locate_value(mode, locate_);
        result = xdr_int(xdrs, &value);
    }
    if (result) {
        int32_t merge = stream.list_update_mode();
        result = xdr_int(xdrs, &merge);
    }
    // The count precedes the entries, so the routable machines are gathered first: of three with
    // one disabled, n is 2. The vectors run in parallel and hold plain pointers without
    // references, so the list must not change until the loop ends.
    std::vector<Machine*> machines;
    std::vector<Status*> statuses;
    if (result) {
        cursor_t c = nullptr;
        while (AttributedAssociation* a = list_.next(c)) {
            if (a->object->enableRoute() != 1) continue;
            machines.push_back(a->object);
            statuses.push_back(a->attribute);
        }
        int32_t n = static_cast<int32_t>(machines.size());
        result = xdr_int(xdrs, &n);
    }
    for (std::size_t i = 0; result && i < machines.size(); ++i) {
        Element* key = machines[i]->key();
        result = key ? key->route(stream) : 0;
        if (key) key->deallocate();
        if (!result) break;
        int32_t code = machines[i]->sub_type();
        result = xdr_int(xdrs, &code);
        if (result) result = machines[i]->routeFastPath(stream);
        if (result && statuses[i]) result = statuses[i]->routeFastPath(stream);
    }
    stream.set_auxiliary_setting(mode);
    return result ? 1 : 0;
}

int List::decodeFastPath(QwStream& stream) {
    RecordDepthGuard depth;
    if (!depth.ok()) return 0;
    XDR* xdrs = stream.xdrs();
    const int saved = stream.list_update_mode();
    int result = 1;
    if (locate_travels()) {
        int32_t value = 0;
        result = xdr_int(xdrs, &value);
        // Kept apart from locate_, so the sender's flag does not alter how entry_for looks up
        // machines here.
        if (result) received_locate_ = value;
    }
    int32_t merge = 1;
    if (result) result = xdr_int(xdrs, &merge);
    if (result) {
        stream.set_list_update_mode(merge);
        if (merge == 0) removeAll();
    }
    int32_t n = 0;
    // The count is checked before any entry is read. With a minimum of 12 bytes each (type code 4,
    // value 4, sub-type 4), ten entries take at least 120.
    if (result) result = xdr_int(xdrs, &n) && xdr_check_count(xdrs, n, FAST_PATH_MIN_ENTRY, 0);
    cursor_t hint = nullptr;
    for (int32_t i = 0; result && i < n; ++i) {
        Element* key = nullptr;
        if (!Element::route_decode(stream, key)) {
            result = 0;
            break;
        }
        int32_t sub_type = 0;  // not used
        result = xdr_int(xdrs, &sub_type);
        AttributedAssociation* a = result ? entry_for(key, merge, hint) : nullptr;
        Element::discard(key);
        // Unlike decode_elements, this decodes straight into the entry's machine, without a
        // scratch record or name comparison. A null entry short-circuits to failure.
        result = a && a->object->routeFastPath(stream) && a->attribute->routeFastPath(stream);
    }
    stream.set_list_update_mode(saved);
    return result ? 1 : 0;
}

// ---- fields ----

Element* List::fetch(QW_Specification spec) {
    if (spec == QW_AttributedListLocate) return Element::allocate_int(locate_);
    const char* who = "virtual Element* AttributedList<QwMachine, Status>::fetch(QW_Specification)";
    dprintfx(D_FULLDEBUG | D_NLS, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
             who, specification_name(spec), static_cast<long>(spec));
    dprintfx(D_FULLDEBUG | D_NLS, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), who, specification_name(spec), static_cast<long>(spec));
    return nullptr;
}

// Takes over the value and deallocates it whatever the specification. The flag lands in
// received_locate_, while fetch reports locate_, so a fetch after an insert does not return the
// inserted value.
int List::insert(QW_Specification spec, Element* value) {
    if (spec == QW_AttributedListLocate && value) value->to_int(received_locate_);
    if (value) value->deallocate();
    return 1;
}
