/*
 * Implements the reservation record: its field table, encoding, filter matching, traced reference
 * counts and the torus partition it holds. encode() walks the table from fields() and drops the
 * torus rows when hasTorusFields() finds nothing set. setReservationVxPartition() copies those
 * torus values out of the partition under the lock, so encoding never has to reach into the
 * partition. The two functions at the end lend a stream an in-memory XDR buffer to turn a record
 * into bytes and back.
 */
#include "model/Reservation.h"

#include <strings.h>

#include <vector>

#include "log/Debug.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

Context* make_reservation() { return new Reservation; }

// The constant exists for its initializer, which registers the factory during static
// initialization; nothing here reads the value, hence maybe_unused.
[[maybe_unused]] const int reservation_registered = Context::register_factory(QW_RESERVATION, &make_reservation);

// Passing null to a %s conversion is undefined behaviour, so get_ref() and rel_ref() print their
// labels through this.
const char* label_text(const char* label) { return label ? label : "NULL"; }

}  // namespace

Reservation::Reservation()
    : reserved_nodes(0, 5), users(0, 5), groups(0, 5), bound_steps(0, 5), vxShape(0, 3), vxBasePartitions(0, 5), lock_(1, 0, Semaphore::ON_FIRST_USE), vx_partition_(nullptr) {}

Reservation::~Reservation() {
    // Gives back the reference taken in setReservationVxPartition(); with no partition held there
    // is nothing to release.
    if (vx_partition_) vx_partition_->rel_ref("virtual Reservation::~Reservation()");
}

// Built on the first call and shared by all reservations. A member without a row here is not
// encoded; lock_ and vx_partition_ have none.
const FieldTable<Reservation>& Reservation::fields() {
    static const FieldTable<Reservation> table{
        field(QW_ReservationId, &Reservation::reservation_id),
        field(QW_ReservationOwner, &Reservation::owner),
        field(QW_ReservationGroup, &Reservation::group),
        field(QW_ReservationState, &Reservation::state),
        field(QW_ReservationSetupTime, &Reservation::setupTime),
        field(QW_ReservationStartTime, &Reservation::startTime),
        field(QW_ReservationDuration, &Reservation::duration),
        field(QW_ReservationNumNodes, &Reservation::numNodes),
        field(QW_ReservationReservedNodes, &Reservation::reserved_nodes),
        field(QW_ReservationUsers, &Reservation::users),
        field(QW_ReservationGroups, &Reservation::groups),
        field(QW_ReservationMode, &Reservation::mode),
        field(QW_ReservationUpdateCount, &Reservation::updateCount),
        field(QW_ReservationActualStartTime, &Reservation::actualStartTime),
        field(QW_ReservationActualEndTime, &Reservation::actualEndTime),
        field(QW_ReservationCreationTime, &Reservation::creationTime),
        field(QW_ReservationModificationTime, &Reservation::modificationTime),
        field(QW_ReservationLastModifiedBy, &Reservation::lastModifiedBy),
        field(QW_ReservationBoundSteps, &Reservation::bound_steps),
        field(QW_ReservationScheddHost, &Reservation::schedd_host),
        field(QW_ReservationSubmitHost, &Reservation::submit_host),
        field(QW_ReservationVxCnodes, &Reservation::vxCnodes),
        field(QW_ReservationVxConnection, &Reservation::vxConnection),
        field(QW_ReservationVxShape, &Reservation::vxShape),
        field(QW_ReservationVxBasePartitions, &Reservation::vxBasePartitions),
        field(QW_ReservationVxPartitionName, &Reservation::vxPartitionName),
    };
    return table;
}

namespace {

// A range test, so it relies on the specification numbers between these two belonging to torus
// fields alone. Any other field numbered inside the range would vanish from the record of an
// ordinary reservation.
bool torus_field(QW_Specification spec) {
    return spec >= QW_ReservationVxCnodes && spec <= QW_ReservationVxPartitionName;
}

bool in_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

}  // namespace

bool Reservation::hasTorusFields() const {
    // A zero connection is a real value (mesh), so it cannot show by itself that a partition is
    // absent. Once a partition is set, vxShape has three entries, which makes this true even for a
    // mesh of size 0.
    return vxCnodes != 0 || vxConnection != 0 || vxShape.size() > 0 || vxBasePartitions.size() > 0 ||
           vxPartitionName.length() > 0;
}

int Reservation::encode(QwStream& stream) {
    static const char* const fn = "virtual int Reservation::encode(QwStream&)";
    const FieldTable<Reservation>& table = fields();
    const bool torus = hasTorusFields();
    // With a wanted list, fields go out in the order of that list, not of the table.
    if (const Vector<int>* wanted = wanted_specifications()) {
        for (int i = 0; i < wanted->size(); ++i) {
            const Field<Reservation>* f = table.find(static_cast<QW_Specification>((*wanted)[i]));
            // Unknown numbers and unset torus fields are skipped, not treated as errors: a list
            // naming just torus fields writes no field for an ordinary reservation and still
            // returns 1.
            if (!f || (!torus && torus_field(f->spec))) continue;
            if (!table.encode_field(*this, *f, stream, fn)) return 0;
        }
        return 1;
    }
    for (const Field<Reservation>& f : table.rows()) {
        if (!torus && torus_field(f.spec)) continue;
        if (!table.encode_field(*this, f, stream, fn)) return 0;
    }
    return 1;
}

// Each filter is tested for size first because in_list() finds nothing in an empty list, which
// would reject every reservation. The parameters hide the members of the same names: the users
// filter is compared with owner, so someone found only in the reservation's own users does not
// match.
int Reservation::selectReservation(const Vector<string>& users, const Vector<string>& groups,
                                   const Vector<string>& hosts, const Vector<string>& bps) const {
    if (users.size() && !in_list(users, owner)) return 0;
    if (groups.size() && !in_list(groups, group)) return 0;
    if (hosts.size() && !usesHosts(hosts)) return 0;
    if (bps.size()) {
        // Just the first entry can be the wildcard. With bps {"ALL"} and two base partitions the
        // first pass sets any and the loop ends; with no base partitions the loop never runs and
        // the result is 0.
        const bool all = strcasecmp(bps[0].chars(), "all") == 0;
        bool any = false;
        for (int i = 0; i < vxBasePartitions.size() && !any; ++i) any = all || in_list(bps, vxBasePartitions[i]);
        if (!any) return 0;
    }
    return 1;
}

bool Reservation::usesHosts(const Vector<string>& hosts) const {
    // Must precede the read of hosts[0], which an empty list does not have.
    if (hosts.size() == 0) return false;
    const bool all = strcasecmp(hosts[0].chars(), "all") == 0;
    for (int i = 0; i < reserved_nodes.size(); ++i)
        if (all || in_list(hosts, reserved_nodes[i])) return true;
    return false;
}

int Reservation::get_ref(const char* label) {
    string id = reservation_id;
    int count = add_ref();
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "+REF(RES): %s: count incremented to %d, label %s.\n", id.chars(), count,
                 label_text(label));
    }
    return count;
}

int Reservation::rel_ref(const char* label) {
    // The identifier is copied first because release_ref() may end the object's life; after that
    // call only locals are used, and no member may be touched.
    string id = reservation_id;
    int count = release_ref("RES", id.chars());
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "-REF(RES): %s: count decremented to %d, label %s.\n", id.chars(), count,
                 label_text(label));
    }
    return count;
}

void Reservation::setReservationVxPartition(VxPartition* p) {
    static const char* const fn = "void Reservation::setReservationVxPartition(VxPartition*)";
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn,
             reservation_id.chars(), lock_.internal()->value());
    // Everything up to lock_.v() runs with the write lock held, so an early return added in
    // between would leave the reservation locked.
    lock_.p();
    dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", fn, lock_.internal()->value());
    if (p) p->get_ref(fn);
    if (vx_partition_) vx_partition_->rel_ref(fn);
    vx_partition_ = p;
    vxCnodes = p ? p->size : 0;
    vxConnection = p ? static_cast<int32_t>(p->connection) : 0;
    // Emptied before the inserts below; otherwise a second partition would add to the first one's
    // shape, giving six entries instead of three.
    vxShape.clear();
    vxBasePartitions.clear();
    vxPartitionName = p ? p->id : string();
    if (p) {
        vxShape.insert(p->shape.x);
        vxShape.insert(p->shape.y);
        vxShape.insert(p->shape.z);
        vxBasePartitions = p->bpIds;
    }
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, reservation_id.chars(),
             lock_.internal()->value());
    lock_.v();
}

bool Reservation::canUse(const string& user) const {
    if (user == owner) return true;
    for (int i = 0; i < users.size(); ++i)
        if (users[i] == user) return true;
    return false;
}

// Maps a code to a string literal, which the caller must not free. The numbering has gaps, so -4
// or -8, like any positive code, falls to the default text.
const char* reservation_rc(int code) {
    switch (code) {
        case 0: return "RESERVATION_OK";
        case -1: return "RESERVATION_LIMIT_EXCEEDED";
        case -2: return "RESERVATION_TOO_CLOSE";
        case -3: return "RESERVATION_NOT_CREATED";
        case -5: return "RESERVATION_REQUEST_NOT_RECEIVED";
        case -6: return "RESERVATION_GROUP_LIMIT_EXCEEDED";
        case -7: return "RESERVATION_USER_LIMIT_EXCEEDED";
        case -11: return "RESERVATION_HOST_UNKNOWN";
        case -12: return "RESERVATION_HOST_NOT_PERMITTED";
        case -13: return "RESERVATION_RESOURCES_UNAVAILABLE";
        case -14: return "RESERVATION_SCHEDULER_UNSUPPORTED";
        case -15: return "RESERVATION_STEP_NOT_FOUND";
        case -16: return "RESERVATION_STEP_NOT_IDLE";
        case -17: return "RESERVATION_NOT_EXIST";
        case -18: return "RESERVATION_REQUEST_DATA_NOT_VALID";
        case -19: return "RESERVATION_NO_PERMISSION";
        case -20: return "RESERVATION_TOO_LONG";
        case -21: return "RESERVATION_STATE_CONFLICT";
        case -32: return "RESERVATION_STEP_COSCHEDULED";
        default: return "RESERVATION_UNKNOWN_RC";
    }
}

// ---- the record as bytes ----

std::string reservation_wire_bytes(Reservation& r) {
    XdrMemory memory;
    QwStream out;
    XdrIo* own = out.xdrs()->x_io;
    // The stream writes into memory while its own x_io is kept aside, to be put back before the
    // stream is destroyed.
    out.xdrs()->x_io = &memory;
    out.encode();
    const int ok = r.route(out);
    out.xdrs()->x_io = own;
    if (!ok) return std::string();
    const std::vector<uint8_t>& bytes = memory.bytes();
    // Built from a range because XDR data contains zero bytes: the integer 1 is 00 00 00 01, and a
    // C-string copy would stop at the first byte.
    return std::string(bytes.begin(), bytes.end());
}

Reservation* reservation_from_bytes(const std::string& bytes) {
    XdrMemory memory(bytes.data(), bytes.size());
    QwStream in;
    XdrIo* own = in.xdrs()->x_io;
    in.xdrs()->x_io = &memory;
    in.decode();
    Element* e = nullptr;
    const int ok = Element::route_decode(in, e);
    // Bytes left over after the element mean the input was not exactly one record, so even a
    // well-formed reservation followed by one extra byte is rejected.
    const bool whole = memory.remaining() == 0;
    in.xdrs()->x_io = own;
    if (!ok || !e) return nullptr;
    // The static casts check nothing at run time, so both type tests must pass before the pointer
    // is treated as a Reservation.
    Reservation* r = whole && e->type() == QW_CONTEXT && e->sub_type() == QW_RESERVATION
                         ? static_cast<Reservation*>(static_cast<Context*>(e))
                         : nullptr;
    if (!r) {
        // The decoded element belongs to this function until it is returned, so a rejected one is
        // discarded here.
        Element::discard(e);
        return nullptr;
    }
    // The caller owns this reference and gives it up with rel_ref().
    r->get_ref("Reservation* reservation_from_bytes(const std::string&)");
    return r;
}
