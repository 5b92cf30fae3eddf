// An advance reservation: a set of machines (or a torus partition) held for
// its owner, users and groups over a time window.
//
// Identity: type() 17, sub_type() 100.  Reference counting is traced: with
// D_REFCOUNT enabled every change writes, under D_REFCOUNT,
// "+REF(RES): ..." / "-REF(RES): ..." with the identifier (copied before the
// change), the new count and the label or "NULL".
//
// The reservation's own lock (a read/write Semaphore) guards its torus
// partition; the reservation holds one reference on the partition it keeps.
//
// Wire form: every field by its specification number
// (record/spec/StepSpecs.h).  The torus partition itself does not travel;
// what people are shown of it (c-node count, connection, shape, base
// partitions, partition name) does, and only for a reservation that has
// one, so the record of an ordinary reservation keeps the bytes it had
// before these fields were added.
#pragma once

#include <cstdint>
#include <string>

#include "model/VxPartition.h"
#include "record/Context.h"
#include "record/FieldTable.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"

constexpr QW_Type QW_RESERVATION = static_cast<QW_Type>(100);

class Reservation : public FieldRecord<Reservation> {
public:
    // States (state).
    enum : int32_t { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4, COMPLETE = 5 };
    // Bits of mode.
    static constexpr int32_t MODE_SHARED = 0x1;
    static constexpr int32_t MODE_REMOVE_ON_IDLE = 0x2;

    Reservation();
    ~Reservation() override;

    QW_Type sub_type() const override { return QW_RESERVATION; }
    const char* type_name() const override { return "Reservation"; }
    static const FieldTable<Reservation>& fields();

    // The reservation's mails; the base sends none.
    virtual void setupErrorMail(Vector<string>&) {}
    virtual void modeResetMail() {}
    virtual void reservationRemoveMail() {}

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // The table's fields, leaving out the torus fields when none is set.
    int encode(QwStream& stream) override;

    // Keeps p (null: none) as the reservation's torus partition, under the
    // reservation's lock: the reference on p is taken before the one on the
    // partition held is released, so setting the partition already held
    // never lets its count reach zero.  The torus fields below take the
    // partition's size, connection, shape, base partitions and identifier
    // (all cleared for none).
    void setReservationVxPartition(VxPartition* p);
    VxPartition* reservationVxPartition() const { return vx_partition_; }

    Semaphore& reservationLock() { return lock_; }

    string reservation_id;
    string owner;
    string group;
    int32_t state = WAITING;
    int32_t setupTime = 0;        // seconds since the epoch
    int32_t startTime = 0;
    int32_t duration = 0;         // seconds
    int32_t numNodes = 0;
    Vector<string> reserved_nodes;
    Vector<string> users;
    Vector<string> groups;
    int32_t mode = 0;
    int32_t updateCount = 0;
    int32_t actualStartTime = 0;
    int32_t actualEndTime = 0;
    int32_t creationTime = 0;
    int32_t modificationTime = 0;
    string lastModifiedBy;
    // The identifiers of the steps bound to the reservation.
    Vector<string> bound_steps;
    // The host of the scheduling daemon that owns the reservation, and the
    // host the request was submitted from.
    string schedd_host;
    string submit_host;
    // What the reservation holds of the torus, copied from its partition.
    int32_t vxCnodes = 0;
    int32_t vxConnection = 0;        // vx_connection_t: 0 mesh, 1 torus
    Vector<int> vxShape;             // x, y, z in base partitions
    Vector<string> vxBasePartitions;
    string vxPartitionName;
    // Whether any torus field is set (they then all travel).
    bool hasTorusFields() const;

    // Whether the reservation matches every non-empty list: its owner is
    // one of users, its group one of groups, it uses one of hosts
    // (usesHosts), one of its base partitions is in bps (or bps starts with
    // "all", in any case, and it has base partitions).  Non-zero when it
    // matches; four empty lists match every reservation.
    int selectReservation(const Vector<string>& users, const Vector<string>& groups, const Vector<string>& hosts,
                          const Vector<string>& bps) const;
    // Whether one of the reservation's machines is named in hosts, or hosts
    // starts with "all" (in any case) and it has a machine.
    bool usesHosts(const Vector<string>& hosts) const;

    // Whether the user may bind steps to the reservation: its owner or one
    // of its users.
    bool canUse(const string& user) const;

private:
    Semaphore lock_;
    VxPartition* vx_partition_;
};

// The text that explains a reservation reason code to people.
const char* reservation_rc(int code);

// A reservation's record as the wire carries it (empty when it cannot be
// encoded), and the record again from those bytes (null unless they are
// exactly one reservation record), with one reference for the caller.
std::string reservation_wire_bytes(Reservation& r);
Reservation* reservation_from_bytes(const std::string& bytes);
