// AttributedList<QwMachine, Status>: machines, each with its status record,
// as one record.  It is the payload of the node tree's status and
// accounting reports: a node daemon collects the status of the machines of
// its subtree for a step and sends them up in one list.
//
// The machines are the process's machine records (Machine: a QwMachine, or
// a daemon's own kind of machine record); one of another kind than
// QwMachine travels as a QwMachine record of its name.
//
// The list holds a reference on every machine and every status it holds;
// removing an association (or destroying the list) releases both.
//
// The locate flag decides what decoding does with a key naming a machine
// the list does not hold (in the machine index of the decoding thread's
// record makers, MachineIndex::current()): 1 looks the machine up there and
// fails the decoding when there is none, 0 makes the machine (and enters it
// into the index), LOCATE_PRIVATE (-1) gives the entry a machine record of
// the list's own, which no index holds (a list read only to be answered and
// dropped).  A list starts with 1.  The flag that arrives on the
// wire is kept aside (received_locate()); it never decides what the
// receiver creates, so a peer cannot make a daemon fill its machine index
// with names of its choosing.
//
// Tagged form (encode; framed by Context::route):
//     [2003, integer element: the locate flag]   (not to a peer of version
//                                                 99 or below)
//     2002, integer element: the stream's merge marker
//     2001, then for each association whose machine enableRoute(): the
//           machine's key() element, the machine record, its status record
//     the string element ".end of attributed list."
// The flag sent for 2003 follows the stream's auxiliary setting (the route
// mode): 2 sends the list's own flag through route_variable, 0 sends 0,
// anything else 1.  While the list encodes, the setting is 2.
//
// Fast path (routeFastPath): bare XDR integers: [the locate flag, as
// above], the merge marker, the number of associations, then for each the
// machine's key element, its sub_type() and the fast-path bodies of the
// machine and of its status.
//
// A received machine record only names the machine: it is read into a
// record of its own and must carry the name its key gave; the machine the
// list associates is the one the receiver holds, which a peer's record
// never changes.
//
// On receipt the merge marker decides: 0 empties the list first; 1 updates
// in place the association of the machine a key names and appends the
// others; anything else appends.  The marker a list receives ends with its
// decoding and never reaches the enclosing record.  A tagged sequence must
// end with its end string: one cut short fails, never passes as complete.
//
// The list has no lock: its holder serialises every change and routing.
#pragma once

#include <cstdint>

#include "model/Machine.h"
#include "model/Status.h"
#include "record/Context.h"
#include "util/AttributedList.h"
#include "util/UiList.h"

template <>
class AttributedList<QwMachine, Status> : public Context {
public:
    struct AttributedAssociation {
        Machine* object;
        Status* attribute;
    };
    using cursor_t = UiList<AttributedAssociation>::cursor_t;

    // The text that ends a tagged sequence.
    static constexpr const char* END_MARKER = ".end of attributed list.";

    static constexpr int32_t LOCATE_PRIVATE = -1;

    AttributedList() = default;
    ~AttributedList() override;

    const char* type_name() const override { return "AttributedList"; }

    int32_t locate() const { return locate_; }
    void set_locate(int32_t value) { locate_ = value; }
    // The locate flag the last decoding received; -1 before any.
    int32_t received_locate() const { return received_locate_; }

    UiList<AttributedAssociation>& list() { return list_; }
    int count() const { return list_.get_count(); }

    // Appends (or puts in front) an association of the machine with the
    // status, taking a reference on both; the cursor moves to it.  Both
    // must be given.
    void insert_last(Machine* machine, Status* status, cursor_t& c);
    void insert_first(Machine* machine, Status* status, cursor_t& c);
    // Removes every association, releasing both references of each.
    void removeAll();

    // Looks for the association of exactly this machine object, from the
    // cursor's association (the first one for a null cursor) to the end,
    // then from the start, once.  1 with the cursor on it; 0 otherwise (0
    // at once for an empty list).
    int find(Machine& machine, cursor_t& c);
    // The status held for the machine; null when the list has none.
    Status* statusOf(Machine& machine);
    // The machine's association, appended with a fresh status when there is
    // none; answers its status.
    Status* findOrAppend(Machine& machine);

    // ---- routing ----
    int route(QwStream& stream) override;
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    int routeFastPath(QwStream& stream) override;
    int encodeFastPath(QwStream& stream);
    int decodeFastPath(QwStream& stream);

    // 2003 gives an integer element of the locate flag; any other number
    // logs that it is not recognized and gives null.
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // 2003 records the received locate flag; any other number is ignored.
    // The element is freed; answers 1.
    int insert(QW_Specification spec, Element* value) override;

private:
    // The association of the machine that the key names, or null; the
    // search starts after hint (the last hit) and wraps, and hint moves to
    // the hit.
    AttributedAssociation* match(Element* key, cursor_t& hint);
    // The association that receives one decoded entry: with merge marker 1
    // the one whose machine the key names, else a new one of the machine
    // found (or made) for the key and a new status.  Null when no machine
    // results.
    AttributedAssociation* entry_for(Element* key, int merge, cursor_t& hint);
    // The tagged sequence after 2001, through its end string.
    int decode_elements(QwStream& stream);

    int32_t locate_ = 1;
    int32_t received_locate_ = -1;
    UiList<AttributedAssociation> list_;
};

using MachineStatusList = AttributedList<QwMachine, Status>;
using MachineStatusSet = AttributedSet<QwMachine, Status>;
