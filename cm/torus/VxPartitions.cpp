// The torus partitions: filling one from the control system's record,
// writing, booting, freeing and removing the central manager's own, their
// users, composing a new one from a placement's wirings, and the weights of
// the reusable partitions a placement would break up.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log/Debug.h"
#include "model/CmClock.h"
#include "model/cmStep.h"
#include "model/cmVxMachine.h"
#include "vx/VxManager.h"

namespace {

constexpr uint64_t D_VX_PART = 0x20000ull;
constexpr uint64_t D_VX_BRIDGE = 0x100000ull;
constexpr uint64_t D_VX_WIRE = 0x2000000000000000ull;

// Callers in this file treat a zero return as success and anything else as failure. For list
// fields the caller passes the address of a pointer or count, which the bridge fills in or reads.
int get(rm_element_t* h, int code, void* out) { return VxManager::rm_get_data_p(h, code, out); }
int set(rm_element_t* h, int code, void* value) { return VxManager::rm_set_data_p(h, code, value); }

// Reads a text field into the string and releases the bridge's copy.
int get_text(rm_element_t* h, int code, string& into) {
    // The pointer starts as null so that the free below does nothing when the read fails or yields
    // no text. The string has to be built before the free, and a failed read leaves an empty
    // string in place of the old value.
    char* text = nullptr;
    int rc = get(h, code, &text);
    into = (rc == 0 && text) ? string(text) : string("");
    std::free(text);
    return rc;
}

int set_text(rm_element_t* h, int code, const string& value) {
    // The bridge gets the address of the text pointer, the same shape that get_text uses for
    // reading. A temporary argument such as process_user() lives only until the end of the calling
    // statement.
    const char* text = value.chars();
    return set(h, code, &text);
}

// The user name of the process, "" when the password file has none.
string process_user() {
    // getpwuid_r puts the strings of the entry into buf, so the name must become a string before
    // buf goes out of scope. A zero return with found still null means that there is no such user,
    // hence the two tests. The effective user id counts here, not the real one.
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return string("");
    return string(found->pw_name);
}

// The bridge's functions are there only once it was loaded.
bool bridge_missing(const char* operation) {
    // Returns true when the caller must give up. Callers test it before their first bridge call
    // and then return 1, so the message names the operation that could not run.
    if (VxManager::bridgeLoaded()) return false;
    dprintfx(D_ALWAYS, "VX: ERROR - %s: the control system's bridge is not loaded\n", operation);
    return true;
}

// Guards id_counter alone; the time text is built outside the lock, in a buffer of the caller's
// own stack.
std::mutex id_counter_lock;
int id_counter = 0;

}  // namespace

// This text is also the mark of ownership: addPartition writes it into the record and
// initResources compares the description with it to set createdByUs. If it is changed, partitions
// stored with the old text are no longer recognised as our own.
const char* const cmVxPartition::OWN_DESCRIPTION = "Queuewright Partition";

// Linear search, so the ids keep the order in which they were first seen.
void insert_unique(const string& id, std::vector<string>& ids) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Builds "QW", twelve digits of local time and a two-digit counter: 5 March 2024, 14:07:09 with
// counter 7 gives "QW24030514070907". That is 16 characters plus the terminator, hence the 17
// bytes. The memory comes from malloc and the caller must free it; the result is null when the
// allocation fails.
char* generatePartitionID() {
    char buf[32];
    const time_t now = cmclock::now();
    struct tm local;
    localtime_r(&now, &local);
    // strftime returns the length without the terminator, so 14 means that the text is complete.
    // The fallback is also 14 characters long, which keeps the counter at offset 14 in both cases.
    if (strftime(buf, 16, "QW%y%m%d%H%M%S", &local) != 14) std::snprintf(buf, sizeof buf, "QW000000000000");
    int n;
    {
        std::lock_guard<std::mutex> g(id_counter_lock);
        // The counter runs from 1 to 99 and then starts again at 1, so two digits always suffice
        // and "00" is not used. It does not restart with each second; 99 ids in a row from one
        // process differ even if they share the same second.
        if (id_counter >= 99) id_counter = 0;
        n = ++id_counter;
    }
    std::snprintf(buf + 14, sizeof buf - 14, "%02d", n);
    char* out = static_cast<char*>(std::malloc(17));
    if (out) std::memcpy(out, buf, 17);
    return out;
}

// ---- loading ----

int cmVxPartition::initResources(rm_partition* record) {
    static const char* fn = "int cmVxPartition::initResources(rm_partition_t*)";
    int failures = 0;
    useText = "";
    string pid, owner_text, mloader, vxrts, linux_img, ramdisk, descr;
    int raw_state = 0, raw_conn = 0, raw_mode = 0, psets = 0, bp_count = 0, sw_count = 0, nc_count = 0,
        user_count = 0;
    unsigned char small_flag = 0;
    // Each read adds 0 or 1, so one bad field does not stop the others from being read. The values
    // go into locals first, and the members take them only when all of these reads succeeded.
    failures += get_text(record, RM_PartitionID, pid) != 0;
    failures += get(record, RM_PartitionState, &raw_state) != 0;
    failures += get(record, RM_PartitionConnection, &raw_conn) != 0;
    failures += get_text(record, RM_PartitionUserName, owner_text) != 0;
    failures += get(record, RM_PartitionSmall, &small_flag) != 0;
    failures += get_text(record, RM_PartitionMloaderImg, mloader) != 0;
    failures += get(record, RM_PartitionMode, &raw_mode) != 0;
    failures += get_text(record, RM_PartitionVxrtsImg, vxrts) != 0;
    failures += get_text(record, RM_PartitionLinuxImg, linux_img) != 0;
    failures += get_text(record, RM_PartitionRamdiskImg, ramdisk) != 0;
    failures += get(record, RM_PartitionPsetsPerBP, &psets) != 0;
    failures += get_text(record, RM_PartitionDescription, descr) != 0;
    failures += get(record, RM_PartitionBPNum, &bp_count) != 0;
    failures += get(record, RM_PartitionSwitchNum, &sw_count) != 0;
    failures += get(record, RM_PartitionNodeCardNum, &nc_count) != 0;
    failures += get(record, RM_PartitionUsersNum, &user_count) != 0;

    cmVxBP* last_bp = nullptr;
    if (failures == 0) {
        id = pid;
        state = rm_to_VxPartitionState_t(raw_state);
        connection = rm_to_VxConnection_t(raw_conn);
        nodeMode = rm_to_VxNodeMode_t(raw_mode);
        owner = owner_text;
        small = small_flag ? 1 : 0;
        mloaderImage = mloader;
        vxrtsImage = vxrts;
        linuxImage = linux_img;
        ramDiskImage = ramdisk;
        description = descr;
        cnLoadImage = "";
        ioLoadImage = "";
        // Decided by the description text alone, not by the owner or the form of the id.
        createdByUs = description == OWN_DESCRIPTION;

        for (int i = 0; i < bp_count && failures == 0; ++i) {
            rm_BP* bp = nullptr;
            string bid;
            int bstate = 0;
            // The record is walked with a first/next pair of codes: three BPs are read as First,
            // Next, Next. The elements must therefore be read in sequence, and index 0 has to use
            // the First code. Switches, node cards and users follow the same pattern.
            if (get(record, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp) != 0 || !bp) {
                ++failures;
                break;
            }
            if (get_text(bp, RM_BPID, bid) != 0 || get(bp, RM_BPState, &bstate) != 0) {
                ++failures;
                break;
            }
            // A BP that the machine does not know is logged but is not a failure in itself. Its id
            // still goes into bpIds, so bpIds can be longer than bps, and the two must not be
            // indexed in parallel. Without a machine only the ids are filled.
            if (machine) {
                if (cmVxBP** found = machine->bpIndex.find(bid)) {
                    bps.push_back(*found);
                    last_bp = *found;
                } else {
                    dprintfx(D_ALWAYS, "VX: ERROR in %s: bp \"%s\" not found in internal structs\n", fn, bid.chars());
                }
            }
            bpIds.insert(bid);
            useText += bid + " ";
        }

        for (int i = 0; i < sw_count && failures == 0; ++i) {
            rm_switch* sw = nullptr;
            if (get(record, i == 0 ? RM_PartitionFirstSwitch : RM_PartitionNextSwitch, &sw) != 0 || !sw) {
                ++failures;
                break;
            }
            cmVxSwitch* copy = new cmVxSwitch;
            // Until insert_last below, the copy belongs to this loop, so a failed read has to
            // delete it here.
            if (copy->initResources(sw) != 0 || copy->updateResources(sw) != 0) {
                ++failures;
                delete copy;
                break;
            }
            typename ContextList<VxSwitch>::cursor_t c = nullptr;
            switchList.insert_last(copy, c);
        }

        // The record names switches and their port connections but no wires, so the wires are
        // derived. A connection from port A to port B marks the machine's wire that arrives at A
        // and the one that leaves from B. A switch missing from the machine is logged and skipped
        // without counting as a failure.
        if (machine && failures == 0) {
            typename ContextList<VxSwitch>::cursor_t c = nullptr;
            while (VxSwitch* s = switchList.list().next(c)) {
                cmVxSwitch** found = machine->switchIndex.find(s->id);
                if (!found) {
                    dprintfx(D_ALWAYS, "VX: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                             fn, s->id.chars(), id.chars());
                    continue;
                }
                cmVxSwitch* m = *found;
                auto use = [&](cmVxWire* w) {
                    // A wire between two switches of the partition is met twice, once from each
                    // end, and must be listed once.
                    if (std::find(wires.begin(), wires.end(), w) != wires.end()) return;
                    wires.push_back(w);
                    wireIds.insert(w->id);
                    dprintfx(D_VX_WIRE, "VX: PT: wire_id=%s\n", w->id.chars());
                };
                for (cmVxWire* w : m->wiresFrom) {
                    bool used = false;
                    s->connections.each([&](VxPortConnection* pc) { used = used || pc->toPort == w->fromPort; });
                    if (used) use(w);
                }
                for (cmVxWire* w : m->wiresTo) {
                    bool used = false;
                    s->connections.each([&](VxPortConnection* pc) { used = used || pc->fromPort == w->toPort; });
                    if (used) use(w);
                }
            }
        }

        for (int i = 0; i < nc_count && failures == 0; ++i) {
            rm_nodecard* nc = nullptr;
            string cid;
            if (get(record, i == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, &nc) != 0 || !nc ||
                get_text(nc, RM_NodeCardID, cid) != 0) {
                ++failures;
                break;
            }
            nodeCardIds.insert(cid);
            // With one BP "B" and a card "N3" the text becomes "B B-N3 ". Using the first BP id is
            // enough, because the check further down rejects node cards on any partition that does
            // not have exactly one BP.
            useText += (bpIds.size() > 0 ? bpIds[0] : string("")) + "-" + cid + " ";
            if (machine && last_bp) {
                // The card is searched in the last BP found, which is the only one in a valid
                // record with node cards. Unlike an unknown BP or switch, an unknown card ends the
                // load with a failure.
                cmVxNodeCard** found = last_bp->nodeCardIndex.find(cid);
                if (!found) {
                    dprintfx(D_ALWAYS, "VX: ERROR in %s: nodecard %s not found in BP %s\n", fn, cid.chars(),
                             last_bp->id.chars());
                    ++failures;
                    break;
                }
                nodeCards.push_back(*found);
            }
        }

        // The user list is the control system's.
        users.clear();
        for (int i = 0; i < user_count && failures == 0; ++i) {
            string user;
            if (get_text(record, i == 0 ? RM_PartitionFirstUser : RM_PartitionNextUser, user) != 0) {
                ++failures;
                break;
            }
            users.insert(user);
        }

        dprintfx(D_ALWAYS,
                 "QW: VX: PT=%s small=%s QW's=%s ST=%s conn=%s mode=%s owner=%s psets/bp=%d BPNum=%d SwitchNum=%d "
                 "NcNum=%d Use: %s\n",
                 id.chars(), small ? "T" : "F", createdByUs ? "T" : "F", enum_to_string(state),
                 enum_to_string(connection), enum_to_string(nodeMode), owner.chars(), psets, bp_count, sw_count,
                 nc_count, useText.chars());
        // Node cards are accepted only with exactly one BP. With a machine, at least one BP must
        // also have been found in it; this guarantees that bps is not empty when bps[0] is read
        // below.
        if ((bp_count != 1 && nc_count > 0) || (machine && !last_bp)) {
            dprintfx(D_ALWAYS, "VX: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", fn, id.chars(),
                     bp_count, nc_count);
            ++failures;
        }
    }
    if (failures) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s: failure reading partition data\n", fn);
        return failures;
    }
    loaded = true;
    inDatabase = true;
    if (machine) {
        const int64_t per_bp = machine->bpSize.volume();
        // A small partition counts 32 for each node card, so 4 cards give 128. Otherwise the size
        // is the number of BPs found times the volume of one BP, computed in 64 bits and capped at
        // the largest int: 2 BPs of volume 512 give 1024. The shape is set only in the second
        // case.
        if (small) {
            size = nc_count * 32;
        } else {
            const int64_t total = int64_t(bps.size()) * per_bp;
            size = total > 0x7fffffff ? 0x7fffffff : int(total);
            const VxSize& first = bps[0]->orderedLocation;
            // Each sum counts the BPs on the line through the first BP along one axis, the first
            // included. For a full box these are the edge lengths: BPs at (0,0,0), (1,0,0),
            // (0,1,0) and (1,1,0) give 2, 2 and 1.
            int sx = 0, sy = 0, sz = 0;
            for (cmVxBP* b : bps) {
                const VxSize& l = b->orderedLocation;
                sx += l.y == first.y && l.z == first.z;
                sy += l.x == first.x && l.z == first.z;
                sz += l.x == first.x && l.y == first.y;
            }
            shape = VxSize(sx, sy, sz);
        }
        // Scales the psets of a whole BP to the partition's size: 8 per BP with size 128 and a BP
        // volume of 512 give 2. The product is 64-bit to avoid overflow, the division rounds down,
        // and a BP volume of zero gives 0.
        ioNodeCount = per_bp > 0 ? int(int64_t(psets) * size / per_bp) : 0;
    }
    return 0;
}

// Looks the partition up by its current id. The old contents are wiped only once the new record is
// in hand, so a failed query leaves them as they were. The record is freed whether or not
// initResources succeeds.
int cmVxPartition::loadResources() {
    static const char* fn = "int cmVxPartition::loadResources()";
    if (bridge_missing(fn)) return 1;
    rm_partition* record = nullptr;
    const int rc = VxManager::rm_get_partition_p(id.chars(), &record);
    if (rc != 0 || !record) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
                 fn, id.chars(), rc);
        return 1;
    }
    wipeResources();
    const int result = initResources(record);
    VxManager::rm_free_partition_p(record);
    return result;
}

// Empties the hardware lists and clears loaded, but keeps id, state, owner and the other plain
// fields; initResources replaces those, along with users and useText. The bps, wires, nodeCards
// and ioNodes lists hold pointers to the machine's objects, so clearing them destroys no hardware.
int cmVxPartition::wipeResources() {
    dprintfx(D_VX_PART, "VX: PT: cmVxPartition::wipeResources() of partition %s\n", id.chars());
    wireIds.clear();
    bpIds.clear();
    nodeCardIds.clear();
    ioNodeIds.clear();
    bps.clear();
    wires.clear();
    nodeCards.clear();
    ioNodes.clear();
    switchList.clearList();
    loaded = false;
    return 0;
}

// The text is built on the first call and then kept. Later changes to the id lists do not show
// until useText is emptied, as initResources does. In the text built here, node card ids stand
// without the BP id in front.
const string& cmVxPartition::useString() {
    if (useText.length() > 0) return useText;
    string text;
    for (int i = 0; i < bpIds.size(); ++i) text += bpIds[i] + " ";
    for (int i = 0; i < nodeCardIds.size(); ++i) text += nodeCardIds[i] + " ";
    for (int i = 0; i < ioNodeIds.size(); ++i) text += ioNodeIds[i] + " ";
    useText = text;
    return useText;
}

// ---- life cycle ----

int cmVxPartition::addPartition(cmStep* forStep) {
    static const char* fn = "VxManager::return_codes cmVxPartition::addPartition(cmStep*)";
    if (bridge_missing(fn)) return 1;
    rm_partition* record = nullptr;
    int rc = VxManager::rm_new_partition_p(&record);
    if (rc != 0 || !record) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
        return 1;
    }
    int conn = VxConnection_t_to_rm(connection);
    int bad = 0;
    bad += set_text(record, RM_PartitionUserName, process_user()) != 0;
    bad += set(record, RM_PartitionConnection, &conn) != 0;
    bad += set_text(record, RM_PartitionMloaderImg, mloaderImage) != 0;
    bad += set_text(record, RM_PartitionVxrtsImg, vxrtsImage) != 0;
    bad += set_text(record, RM_PartitionLinuxImg, linuxImage) != 0;
    bad += set_text(record, RM_PartitionRamdiskImg, ramDiskImage) != 0;
    bad += set_text(record, RM_PartitionDescription, string(OWN_DESCRIPTION)) != 0;
    // The id the central manager chose; the control system may give another.
    if (id.length() > 0) bad += set_text(record, RM_PartitionID, id) != 0;
    if (bad) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s: failure setting partition data\n", fn);
        VxManager::rm_free_partition_p(record);
        return 1;
    }
    // A full partition needs its switches in the record; a small one is described by its BPs and
    // node cards, which addPartitionBPs writes, and skips the switch step.
    if (addPartitionBPs(record) != 0 || (small == 0 && addPartitionSwitches(record) != 0)) {
        VxManager::rm_free_partition_p(record);
        return 1;
    }
    rc = VxManager::rm_add_partition_p(record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
        VxManager::rm_free_partition_p(record);
        return 1;
    }
    // The record is read after the submission, since only then can it carry the final id. An empty
    // answer leaves the chosen id in place. The owner is read only for the log.
    string new_id, new_owner;
    get_text(record, RM_PartitionID, new_id);
    get_text(record, RM_PartitionUserName, new_owner);
    if (new_id.length() > 0 && new_id != id) {
        dprintfx(D_ALWAYS, "QW: VX: Step %s: partition ID: new=%s old=%s\n",
                 forStep ? forStep->id().chars() : "", new_id.chars(), id.chars());
        id = new_id;
    }
    dprintfx(D_VX_PART, "VX: PT: Partition %s owned by %s added to the database\n", id.chars(), new_owner.chars());
    VxManager::rm_free_partition_p(record);
    // Reloading makes the members agree with what the control system stored, and sets loaded and
    // inDatabase. It queries by id, so it must come after the new id was taken over.
    if (loadResources() != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to load resources for new partition\n");
        return 1;
    }
    return 0;
}

// Writes the count before the elements, then each BP by its id alone, from bpIds and not from bps.
// Returns 1 at the first failure and leaves the record to addPartition, which frees it.
int cmVxPartition::addPartitionBPs(rm_partition* record) {
    static const char* fn = "VxManager::return_codes cmVxPartition::addPartitionBPs(rm_partition_t*)";
    int count = bpIds.size();
    if (set(record, RM_PartitionBPNum, &count) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s: failure setting BP data\n", fn);
        return 1;
    }
    for (int i = 0; i < bpIds.size(); ++i) {
        rm_BP* bp = nullptr;
        const int rc = VxManager::rm_new_BP_p(&bp);
        if (rc != 0 || !bp) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to allocate new rm_bp, rc=%d\n", rc);
            return 1;
        }
        int bad = set_text(bp, RM_BPID, bpIds[i]) != 0;
        dprintfx(D_VX_PART, "VX: PT: BP: Adding BP=%s to partition\n", bpIds[i].chars());
        if (!bad) bad = set(record, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp) != 0;
        // Released before the result is tested, so that both outcomes free it. Node cards and
        // switches are handled the same way.
        VxManager::rm_free_BP_p(bp);
        if (bad) {
            dprintfx(D_ALWAYS, "VX: ERROR in %s: failure setting BP data\n", fn);
            return 1;
        }
    }
    if (small == 1) {
        unsigned char flag = 1;
        int cards = nodeCardIds.size();
        if (set(record, RM_PartitionSmall, &flag) != 0 || set(record, RM_PartitionNodeCardNum, &cards) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR in %s: failure setting nodecard data\n", fn);
            return 1;
        }
        for (int i = 0; i < nodeCardIds.size(); ++i) {
            rm_nodecard* nc = nullptr;
            const int rc = VxManager::rm_new_nodecard_p(&nc);
            if (rc != 0 || !nc) {
                dprintfx(D_ALWAYS, "VX: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", rc);
                return 1;
            }
            int bad = set_text(nc, RM_NodeCardID, nodeCardIds[i]) != 0;
            if (!bad) bad = set(record, i == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, &nc) != 0;
            VxManager::rm_free_nodecard_p(nc);
            if (bad) {
                dprintfx(D_ALWAYS, "VX: ERROR in %s: failure setting nodecard data\n", fn);
                return 1;
            }
        }
    }
    return 0;
}

// Builds one switch record for each entry of switchList, which updateSwitches or initResources
// filled. A switch is put into the partition record only after all its connections were set.
int cmVxPartition::addPartitionSwitches(rm_partition* record) {
    static const char* fn = "VxManager::return_codes cmVxPartition::addPartitionSwitches(rm_partition_t*)";
    int count = switchList.count();
    if (set(record, RM_PartitionSwitchNum, &count) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s: failure setting switch data\n", fn);
        return 1;
    }
    typename ContextList<VxSwitch>::cursor_t c = nullptr;
    bool first_switch = true;
    while (VxSwitch* s = switchList.list().next(c)) {
        rm_switch* sw = nullptr;
        const int rc = VxManager::rm_new_switch_p(&sw);
        if (rc != 0 || !sw) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to allocate new rm_switch, rc=%d\n", rc);
            return 1;
        }
        int conns = s->connections.count();
        int bad = set_text(sw, RM_SwitchID, s->id) != 0;
        bad += set(sw, RM_SwitchConnNum, &conns) != 0;
        bool first_conn = true;
        s->connections.each([&](VxPortConnection* pc) {
            // The lambda cannot end the each() walk, so after an error it skips the remaining
            // connections. The initializer below is positional and depends on the field order of
            // rm_connection_t.
            if (bad) return;
            rm_connection_t value{VxPort_t_to_rm(pc->toPort), VxPort_t_to_rm(pc->fromPort), nullptr, 0};
            bad += set(sw, first_conn ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &value) != 0;
            first_conn = false;
        });
        if (!bad) bad = set(record, first_switch ? RM_PartitionFirstSwitch : RM_PartitionNextSwitch, &sw) != 0;
        first_switch = false;
        VxManager::rm_free_switch_p(sw);
        if (bad) {
            dprintfx(D_ALWAYS, "VX: ERROR in %s: failure setting switch data\n", fn);
            return 1;
        }
    }
    return 0;
}

int cmVxPartition::createPartition() {
    if (bridge_missing("createPartition")) return 1;
    dprintfx(D_VX_PART, "VX: PT: Creating partition %s.\n", id.chars());
    const int rc = VxManager::pm_create_partition_p(id.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - pm_create_partition failed for partition %s, rc=%d\n", id.chars(), rc);
        // A partition that could not be created is also taken out of the database, so a failed
        // start leaves no entry behind for it. The result of this removal is not looked at; the
        // caller gets 1 either way.
        VxManager::rm_remove_partition_p(id.chars());
        return 1;
    }
    return 0;
}

// Takes the entry out of the control system's database. The partition becomes unavailable whatever
// the outcome, even when the bridge is missing or the call fails.
int cmVxPartition::removePartition() {
    if (bridge_missing("removePartition")) {
        available = false;
        return 1;
    }
    available = false;
    const int rc = VxManager::rm_remove_partition_p(id.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - rm_remove_partition failed for partition %s, rc=%d\n", id.chars(), rc);
        return 1;
    }
    dprintfx(D_VX_PART, "VX: PT: Partition %s has been removed.\n", id.chars());
    return 0;
}

// A partition already free needs no bridge call, and that case is tested before the bridge check
// so that it succeeds without a bridge. destroyed is set only on success, whereas available is
// dropped at once in every case. The state member is not changed here.
int cmVxPartition::destroyPartition() {
    available = false;
    if (state == VX_PARTITION_FREE) {
        destroyed = true;
        dprintfx(D_VX_PART, "VX: PT: Partition %s is already free, no need to be destroyed.\n", id.chars());
        return 0;
    }
    if (bridge_missing("destroyPartition")) return 1;
    const int rc = VxManager::pm_destroy_partition_p(id.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n", id.chars(), rc);
        return 1;
    }
    dprintfx(D_VX_PART, "VX: PT: Partition %s has been destroyed.\n", id.chars());
    destroyed = true;
    return 0;
}

// The owner counts as a user although the users list need not name him.
bool cmVxPartition::userExists(const string& user) const {
    if (owner == user) return true;
    for (int i = 0; i < users.size(); ++i)
        if (users[i] == user) return true;
    return false;
}

// Anyone passes when the partition is free, or when it has neither owner nor users; otherwise the
// user must be the owner or be listed.
bool cmVxPartition::checkUser(const string& user) const {
    return (owner.length() == 0 && users.size() == 0) || state == VX_PARTITION_FREE || userExists(user);
}

// Makes the user the only entry in the list, whereas addUser keeps the others. When checkUser
// already passes nothing is changed, so for a free partition the call returns 0 without adding the
// user. The local list is replaced only after all bridge calls succeeded.
int cmVxPartition::setUser(const string& user) {
    if (checkUser(user)) return 0;
    if (bridge_missing("setUser")) return 1;
    for (int i = 0; i < users.size(); ++i) {
        dprintfx(D_VX_PART, "VX: PT: Removing user %s from partition %s.\n", users[i].chars(), id.chars());
        const int rc = VxManager::rm_remove_part_user_p(id.chars(), users[i].chars());
        if (rc != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n",
                     users[i].chars(), id.chars(), rc);
            return 1;
        }
    }
    dprintfx(D_VX_PART, "VX: PT: Adding user %s to partition %s.\n", user.chars(), id.chars());
    const int rc = VxManager::rm_add_part_user_p(id.chars(), user.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.chars(),
                 id.chars(), rc);
        return 1;
    }
    users.clear();
    users.insert(user);
    return 0;
}

// Tests userExists and not checkUser, so a user who is not yet known is added even when the
// partition is free.
int cmVxPartition::addUser(const string& user) {
    if (userExists(user)) return 0;
    if (bridge_missing("addUser")) return 1;
    dprintfx(D_VX_PART, "VX: PT: Adding user %s to partition %s.\n", user.chars(), id.chars());
    const int rc = VxManager::rm_add_part_user_p(id.chars(), user.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.chars(),
                 id.chars(), rc);
        return 1;
    }
    users.insert(user);
    return 0;
}

// ---- composition ----

void cmVxPartition::updateSwitches(cmVxWire* incoming, cmVxWire* outgoing) {
    // Two successive wires of a line meet either in a switch or at a BP, and only a switch needs a
    // connection. A null wire stands for a gap in the order. The caller must pass wires that meet
    // in the same switch, because only the incoming wire's end is used to find it.
    if (!incoming || !outgoing || incoming->isToBP() || outgoing->isFromBP()) return;
    VxSwitch* target = nullptr;
    typename ContextList<VxSwitch>::cursor_t c = nullptr;
    // A switch already in the list is reused, so one that is passed several times stays a single
    // entry with several connections.
    while (VxSwitch* s = switchList.list().next(c))
        if (s->id == incoming->toComponentId) {
            target = s;
            break;
        }
    if (!target) {
        cmVxSwitch* through = incoming->toSwitch();
        // The partition gets its own switch object with only the identity copied from the
        // machine's switch, so the connections added here belong to this partition alone.
        cmVxSwitch* copy = new cmVxSwitch;
        copy->id = through ? through->id : incoming->toComponentId;
        if (through) {
            copy->bpId = through->bpId;
            copy->dimension = through->dimension;
        }
        typename ContextList<VxSwitch>::cursor_t last = nullptr;
        switchList.insert_last(copy, last);
        target = copy;
    }
    VxPortConnection* pc = new VxPortConnection;
    // The connection runs from the port where the incoming wire arrives to the port where the
    // outgoing one leaves. initResources relies on the same direction when it derives the wires
    // from the connections.
    pc->fromPort = incoming->toPort;
    pc->toPort = outgoing->fromPort;
    target->connections.append(pc);
}

// order holds indexes into line, and an index out of range marks a gap. With four wires and order
// {0, 1, -1, 3}, only wires 0 and 1 are offered for joining, while wires 0, 1 and 3 are recorded
// as used.
void cmVxPartition::addLineWires(std::vector<cmVxWire*>& line, const std::vector<int>& order) {
    const int n = static_cast<int>(line.size());
    auto at = [&](int k) -> cmVxWire* { return order[k] >= 0 && order[k] < n ? line[order[k]] : nullptr; };
    for (size_t k = 0; k + 1 < order.size(); ++k) updateSwitches(at(int(k)), at(int(k + 1)));
    for (size_t k = 0; k < order.size(); ++k)
        if (cmVxWire* w = at(int(k))) {
            wires.push_back(w);
            wireIds.insert(w->id);
        }
}

// Turns the masks of the three dimensions into positions and takes every combination. Positions
// x={0,1}, y={2}, z={0} give the BPs (0,2,0) and (1,2,0), two Z lines, two Y lines and one X line.
// BPs, wires and switches are appended to what the partition already holds, so it should start out
// empty.
void cmVxPartition::setWiring(cmVxWiring& x, cmVxWiring& y, cmVxWiring& z, bool extraSplitWires) {
    if (!machine) return;
    auto positions = [](const cmVxWiring& w) {
        std::vector<int> p;
        for (size_t i = 0; i < w.bp_mask.size(); ++i)
            if (w.bp_mask[i]) p.push_back(int(i));
        return p;
    };
    std::vector<int> px = positions(x), py = positions(y), pz = positions(z);
    dprintfx(D_VX_PART, "VX: cmVxPartition::setWiring() wiringX = %s\n", x.toString().chars());
    dprintfx(D_VX_PART, "VX: cmVxPartition::setWiring() wiringY = %s\n", y.toString().chars());
    dprintfx(D_VX_PART, "VX: cmVxPartition::setWiring() wiringZ = %s\n", z.toString().chars());
    for (int a : px)
        for (int b : py)
            for (int c : pz)
                if (cmVxBP* bp = machine->bpAt(a, b, c)) {
                    bps.push_back(bp);
                    bpIds.insert(bp->id);
                }
    for (int a : px)
        for (int b : py)
            if (std::vector<cmVxWire*>* line = machine->wireLine(2, a, b)) addLineWires(*line, z.wireOrder);
    for (int a : px)
        for (int c : pz)
            if (std::vector<cmVxWire*>* line = machine->wireLine(1, a, c)) addLineWires(*line, y.wireOrder);
    // The order is copied so that the caller's wiring stays as it is. Only the X dimension can get
    // extra split wires, and their order is then built from an empty list.
    std::vector<int> xorder = x.wireOrder;
    if (extraSplitWires) {
        xorder.clear();
        machine->wireOrderWithExtraSplitWires(x, px, &xorder);
    }
    for (int b : py)
        for (int c : pz)
            if (std::vector<cmVxWire*>* line = machine->wireLine(0, b, c)) addLineWires(*line, xorder);
    typename ContextList<VxSwitch>::cursor_t cur = nullptr;
    while (VxSwitch* s = switchList.list().next(cur)) {
        dprintfx(D_VX_BRIDGE, "VX: cmVxPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n", s->id.chars(),
                 s->bpId.chars(), enum_to_string(s->dimension));
        s->connections.each([&](VxPortConnection* pc) {
            dprintfx(D_VX_PART, "VX: cmVxPartition::setWiring()   connection: from=%s to=%s\n",
                     enum_to_string(pc->fromPort).chars(), enum_to_string(pc->toPort).chars());
        });
    }
}

// Sets the fields that a newly composed partition cannot take from a record. The id is left alone,
// and without a machine the images keep their values.
void cmVxPartition::setDefaultParameters() {
    owner = "root";
    state = VX_PARTITION_FREE;
    if (machine) {
        mloaderImage = machine->mloaderImage;
        vxrtsImage = machine->vxrtsImage;
        linuxImage = machine->linuxImage;
        ramDiskImage = machine->ramDiskImage;
        cnLoadImage = machine->cnLoadImage;
        ioLoadImage = machine->ioLoadImage;
    }
    description = OWN_DESCRIPTION;
    createdByUs = true;
}

// Resolves the saved ids to this machine's own objects, since a saved partition carries only
// names. An id the machine does not know ends the call with false. The plain fields are copied
// only after all ids were resolved, so after a failure they still hold their earlier values.
bool cmVxPartition::initializeFromVxPartition(VxPartition* saved) {
    static const char* fn = "cmVxPartition::initializeFromVxPartition()";
    if (!machine) {
        dprintfx(D_ALWAYS, "%s ERROR: vx_mach == NULL\n", fn);
        return false;
    }
    if (!saved) return false;
    wireIds.clear();
    bpIds.clear();
    nodeCardIds.clear();
    ioNodeIds.clear();
    wires.clear();
    bps.clear();
    nodeCards.clear();
    ioNodes.clear();
    for (int i = 0; i < saved->wireIds.size(); ++i) {
        cmVxWire** w = machine->wireIndex.find(saved->wireIds[i]);
        if (!w) {
            dprintfx(D_ALWAYS, "%s ERROR: wire \"%s\" not found in vx_mach\n", fn, saved->wireIds[i].chars());
            return false;
        }
        wireIds.insert((*w)->id);
        wires.push_back(*w);
    }
    for (int i = 0; i < saved->bpIds.size(); ++i) {
        cmVxBP** b = machine->bpIndex.find(saved->bpIds[i]);
        if (!b) {
            dprintfx(D_ALWAYS, "%s ERROR: bp \"%s\" not found in vx_mach\n", fn, saved->bpIds[i].chars());
            return false;
        }
        cmVxBP* bp = *b;
        bpIds.insert(bp->id);
        bps.push_back(bp);
        cmVxNodeCard* card = nullptr;
        for (int j = 0; j < saved->nodeCardIds.size(); ++j) {
            cmVxNodeCard** c = bp->nodeCardIndex.find(saved->nodeCardIds[j]);
            if (!c) {
                dprintfx(D_ALWAYS, "%s ERROR: nc \"%s\" not found in bp \"%s\" of vx_mach\n", fn,
                         saved->nodeCardIds[j].chars(), bp->id.chars());
                return false;
            }
            card = *c;
            nodeCardIds.insert(card->id);
            nodeCards.push_back(card);
        }
        for (int j = 0; j < saved->ioNodeIds.size(); ++j) {
            cmVxIONode* found = nullptr;
            if (card)
                for (cmVxIONode* io : card->ioNodes)
                    if (io->id == saved->ioNodeIds[j]) {
                        found = io;
                        break;
                    }
            if (!found) {
                dprintfx(D_ALWAYS, "%s ERROR: IONode \"%s\" not found in NC \"%s\" of vx_mach\n", fn,
                         saved->ioNodeIds[j].chars(), card ? card->id.chars() : "");
                return false;
            }
            ioNodeIds.insert(found->id);
            ioNodes.push_back(found);
        }
    }
    id = saved->id;
    state = saved->state;
    connection = saved->connection;
    nodeMode = saved->nodeMode;
    owner = saved->owner;
    mloaderImage = saved->mloaderImage;
    vxrtsImage = saved->vxrtsImage;
    linuxImage = saved->linuxImage;
    ramDiskImage = saved->ramDiskImage;
    description = saved->description;
    small = saved->small;
    size = saved->size;
    shape = saved->shape;
    cnLoadImage = saved->cnLoadImage;
    ioLoadImage = saved->ioLoadImage;
    loaded = true;
    return true;
}

// ---- reuse weights ----

void cmVxPartition::reuse_weight_vector_insert(int weight, const string& partitionId) {
    if (weight == 0) return;
    if (weight == 1) insert_unique(partitionId, interferingW1);
    if (weight == 2) insert_unique(partitionId, interferingW2);
    auto at = std::lower_bound(reuseWeights.begin(), reuseWeights.end(), weight);
    if (at == reuseWeights.end() || *at != weight) reuseWeights.insert(at, weight);
}

void cmVxPartition::compute_reuse_weight_vector() {
    reuseWeights.clear();
    interferingW1.clear();
    interferingW2.clear();
    for (cmVxBP* b : bps) {
        reuse_weight_vector_insert(b->reuseWeight, b->currentPartition);
        // A full partition takes whole BPs, so the weight of every node card in them counts. A
        // small one must not count its neighbours' cards; its own come from nodeCards below. The
        // cast requires that the machine's lists hold cmVxNodeCard objects.
        if (!small)
            b->nodeCardList.each([&](VxNodeCard* c) {
                cmVxNodeCard* card = static_cast<cmVxNodeCard*>(c);
                reuse_weight_vector_insert(card->reuseWeight, card->currentPartition);
            });
    }
    for (cmVxWire* w : wires) reuse_weight_vector_insert(w->reuseWeight, w->currentPartition);
    for (cmVxNodeCard* c : nodeCards) reuse_weight_vector_insert(c->reuseWeight, c->currentPartition);
}

// Returns true when this partition weighs strictly more than the other, so equal ones give false
// both ways. Weights are compared from the largest down: {1, 3} against {2, 3} ties on 3 and then
// loses with 1. If one vector runs out, the longer one is heavier. A null other counts as empty.
bool cmVxPartition::compare_reuse_weight_vector(cmVxPartition* other) const {
    const size_t na = reuseWeights.size();
    const size_t nb = other ? other->reuseWeights.size() : 0;
    const size_t m = std::min(na, nb);
    if (m == 0) return na > nb;
    for (size_t k = 1; k <= m; ++k)
        if (reuseWeights[na - k] != other->reuseWeights[nb - k]) return reuseWeights[na - k] > other->reuseWeights[nb - k];
    if (na != nb) return na > nb;
    // Reached only with identical vectors, where the number of affected partitions decides. Two
    // ids of weight 2 and three of weight 1 score 20003, against 10050 for one and fifty, so
    // weight 2 dominates while there are fewer than 10000 ids of weight 1. Positive weights,
    // sorted and distinct, can have a 2 only in the first two places.
    auto score = [](const cmVxPartition* p) {
        const std::vector<int>& v = p->reuseWeights;
        int64_t s = 0;
        if (!v.empty() && v[0] == 1) s += int64_t(p->interferingW1.size());
        if ((!v.empty() && v[0] == 2) || (v.size() > 1 && v[1] == 2)) s += 10000 * int64_t(p->interferingW2.size());
        return s;
    };
    return score(this) > score(other);
}

// For weights 1 and 3 with two ids of weight 1 the text is "{1, 3},|W2|=0,|W1|=2".
string cmVxPartition::reuse_weight_vector_string() const {
    string text = "{";
    for (size_t i = 0; i < reuseWeights.size(); ++i) {
        if (i) text += ", ";
        text += string(reuseWeights[i]);
    }
    text += "},|W2|=";
    text += string(int(interferingW2.size()));
    text += ",|W1|=";
    text += string(int(interferingW1.size()));
    return text;
}

// Copies this partition's weight onto the hardware it uses, where compute_reuse_weight_vector of
// another partition picks it up. A small partition marks only its node cards, so the weight of the
// BP around them is left unchanged.
void cmVxPartition::update_reuse_weights() {
    if (small) {
        for (cmVxNodeCard* c : nodeCards) c->reuseWeight = reuseWeight;
        return;
    }
    for (cmVxBP* b : bps) b->reuseWeight = reuseWeight;
    for (cmVxWire* w : wires) w->reuseWeight = reuseWeight;
}

// Visits the same hardware as compute_reuse_weight_vector but collects the partition for any
// weight above zero, not just 1 and 2. The ids are added to what the caller passes in, without
// duplicates; the list is not cleared first.
void cmVxPartition::get_interfering_partitions(std::vector<string>& ids) const {
    for (cmVxBP* b : bps) {
        if (b->reuseWeight > 0) {
            insert_unique(b->currentPartition, ids);
            dprintfx(D_VX_PART, "VX: add interfering part %s for BP %s\n", b->currentPartition.chars(), b->id.chars());
        }
        // For a small partition the other cards of the BP are left out, since it does not use
        // them.
        if (!small)
            b->nodeCardList.each([&](VxNodeCard* c) {
                cmVxNodeCard* card = static_cast<cmVxNodeCard*>(c);
                if (card->reuseWeight <= 0) return;
                insert_unique(card->currentPartition, ids);
                dprintfx(D_VX_PART, "VX: add interfering part %s for NC %s of BP %s\n",
                         card->currentPartition.chars(), card->id.chars(), b->id.chars());
            });
    }
    for (cmVxWire* w : wires)
        if (w->reuseWeight > 0) {
            insert_unique(w->currentPartition, ids);
            dprintfx(D_VX_PART, "VX: add interfering part %s for Wire %s\n", w->currentPartition.chars(), w->id.chars());
        }
    for (cmVxNodeCard* c : nodeCards)
        if (c->reuseWeight > 0) {
            insert_unique(c->currentPartition, ids);
            dprintfx(D_VX_PART, "VX: add interfering part %s for NC %s\n", c->currentPartition.chars(), c->id.chars());
        }
    // Logs the whole list, including ids that were in it before the call.
    for (size_t i = 0; i < ids.size(); ++i)
        dprintfx(D_VX_PART, "VX: interfering_partition[%d]=%s\n", int(i), ids[i].chars());
}
