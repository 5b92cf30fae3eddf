// Building and refreshing the torus machine model from a bridge snapshot,
// and each component's reading of its own record.
#include <cstdio>
#include <cstdlib>

#include "log/Debug.h"
#include "model/cmVxMachine.h"
#include "vx/VxManager.h"

namespace {

constexpr uint64_t D_VX_LOAD = 0x20000ull;
constexpr uint64_t D_VX_BRIDGE = 0x100000ull;
constexpr uint64_t D_VX_SWITCH = 0x2000000000000000ull;

int get(rm_element_t* h, int code, void* out) { return VxManager::rm_get_data_p(h, code, out); }

// A text field: copied into the record's string (empty when the bridge
// gives none) and released.  Answers the bridge's result.
int get_text(rm_element_t* h, int code, string& into) {
    // Starts null, so the free below does nothing when the bridge sets no text.
    char* text = nullptr;
    int rc = get(h, code, &text);
    into = (rc == 0 && text) ? string(text) : string("");
    std::free(text);
    return rc;
}

// Reads the three axes as one int array. On failure the caller's size keeps its old value, so the
// result has to be checked before the size is used.
int get_size(rm_element_t* h, int code, VxSize& into) {
    int v[3] = {0, 0, 0};
    int rc = get(h, code, v);
    if (rc == 0) into = VxSize(v[0], v[1], v[2]);
    return rc;
}

// The smallest partition, in c-nodes, that a BP with this many I/O nodes can hold: 16 or more give
// 32, 4 to 15 give 128, fewer give 512. A BP with 8 I/O nodes therefore answers 128, and one with
// none answers 512.
int min_partition_size(int io_nodes) { return io_nodes >= 16 ? 32 : io_nodes >= 4 ? 128 : 512; }

}  // namespace

// ---- the machine ----

int cmVxMachine::allocDataStructures(int mode) {
    // Sizes every array from machineSize, which must be set before the call. Arrays left from an
    // earlier load are refused with 1 rather than overwritten. Only mode 1 gets the shape, wiring
    // and wire tables; in other modes those pointers are not touched.
    dprintfx(D_ALWAYS, "VX: cmVxMachine::allocDataStructures() of VX/A machine start\n");
    if (BPs || rmToQWloc || sizeToShapes) {
        dprintfx(D_ALWAYS, "VX: ERROR - BPs or rmToQWloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    const int n = bpCount();
    // The trailing parentheses set every cell to null. Loading depends on that to tell an empty
    // cell from a filled one, both for displaced BPs and for missing ones.
    BPs = new cmVxBP*[n]();
    // Starts as the identity, so while the BPs are loaded a location's linear index is also its
    // grid index.
    rmToQWloc = new int[n];
    for (int i = 0; i < n; ++i) rmToQWloc[i] = i;
    if (mode == 1) {
        // One entry more than the number of BPs, so that a size can be used directly as the index,
        // the whole machine included.
        sizeToShapes = new std::vector<VxSize>[n + 1];
        // For each connection type and dimension, one list per extent from 1 to the machine's own,
        // stored at extent less one.
        for (auto& per_connection : sizeToWirings)
            for (int d = 0; d < 3; ++d) per_connection[d] = new std::vector<cmVxWiring>[extent(d)];
        // Each table has one list per line of BPs along its axis, so its length is the product of
        // the other two extents. A 4x2x3 machine gets 6 lists for X, 12 for Y and 8 for Z.
        wireIndexToWire_X = new std::vector<cmVxWire*>[machineSize.y * machineSize.z];
        wireIndexToWire_Y = new std::vector<cmVxWire*>[machineSize.x * machineSize.z];
        wireIndexToWire_Z = new std::vector<cmVxWire*>[machineSize.x * machineSize.y];
    }
    dprintfx(D_ALWAYS, "VX: cmVxMachine::allocDataStructures() of VX/A machine end\n");
    return 0;
}

// Derives the search tables from the loaded components, so the BP, switch and wire lists must be
// complete first. Modes other than 1 have no such tables allocated and return at once. A nonzero
// result from wiring or ordering ends the setup and is passed on before any table is computed.
int cmVxMachine::setupDataStructures(int mode) {
    if (mode != 1) return 0;
    dprintfx(D_ALWAYS, "VX: cmVxMachine::setupDataStructures() of VX/A machine start\n");
    if (int rc = wireBPsAndSwitches()) return rc;
    if (int rc = orderBPsRelativeToTopology()) return rc;
    computeSizeToShapes();
    computeWireIndices();
    computeSizeToWirings();
    dprintfx(D_ALWAYS, "VX: cmVxMachine::setupDataStructures() of VX/A machine end\n");
    return 0;
}

// Loads an empty model from the snapshot: sizes first, then the grid, the BPs, the switches, the
// wires and the derived tables. Every failure answers 1 and leaves initialized false. Nothing is
// rolled back, so once the arrays have been allocated a further attempt is refused until the
// resources are wiped.
int cmVxMachine::initResources(rm_VXA* snapshot, int mode) {
    dprintfx(D_ALWAYS, "VX: starting initialization of VX Machine resources\n");
    if (initialized) {
        dprintfx(D_ALWAYS, "VX: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    if (bpList.count() || switchList.count() || wireList.count()) {
        dprintfx(D_ALWAYS, "VX: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    VxSize msize, bsize;
    int bp_count = 0, switch_count = 0, wire_count = 0;
    int rc;
    if ((rc = get_size(snapshot, RM_Msize, msize)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "VX: Mach size from bridge  = %dx%dx%d BPs\n", msize.x, msize.y, msize.z);
    if ((rc = get_size(snapshot, RM_BPsize, bsize)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "VX: BP size from bridge    = %dx%dx%d c-nodes\n", bsize.x, bsize.y, bsize.z);
    if ((rc = get(snapshot, RM_BPNum, &bp_count)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "VX: BP count from bridge   = %d BPs\n", bp_count);
    if ((rc = get(snapshot, RM_SwitchNum, &switch_count)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "VX: SW count from bridge   = %d Switches\n", switch_count);
    if ((rc = get(snapshot, RM_WireNum, &wire_count)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, "VX: Wire count from bridge = %d Wires\n", wire_count);
    // Sizes the grid and the tables are built from: each extent and each BP
    // size axis must be usable before anything is allocated from them.
    const bool sizes_ok = msize.x >= 1 && msize.y >= 1 && msize.z >= 1 && msize.x <= 64 && msize.y <= 64 &&
                          msize.z <= 64 && bsize.x >= 1 && bsize.y >= 1 && bsize.z >= 1 && bsize.x <= 8 &&
                          bsize.y <= 8 && bsize.z <= 8 && bp_count >= 0 && switch_count >= 0 && wire_count >= 0;
    // The limits also protect the arithmetic below. With extents up to 64 the grid has at most 64
    // * 64 * 64 = 262144 cells, which fits an int. With BP axes from 1 to 8, 8 / axis is at least
    // 1, so the division into blocks never divides by zero.
    if (!sizes_ok) {
        dprintfx(D_ALWAYS, "VX: ERROR - machine size %dx%dx%d BPs or BP size %dx%dx%d c-nodes from bridge out of range\n",
                 msize.x, msize.y, msize.z, bsize.x, bsize.y, bsize.z);
        return 1;
    }
    // These members have to be set before allocDataStructures, which reads machineSize for its
    // array lengths.
    bpSize = bsize;
    machineSize = msize;
    blockSize = VxSize(8, 8, 8);
    // Integer division, with any remainder dropped. A BP axis of 4 c-nodes gives 8 / 4 = 2 BPs per
    // block, and a machine extent of 6 BPs then gives 6 / 2 = 3 blocks.
    bpsPerBlock = VxSize(8 / bsize.x, 8 / bsize.y, 8 / bsize.z);
    machineSizeInBlocks = VxSize(msize.x / bpsPerBlock.x, msize.y / bpsPerBlock.y, msize.z / bpsPerBlock.z);
    if (allocDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to allocate VX data structures in cmVxMachine\n");
        return 1;
    }
    const int n = bpCount();
    // The grid must be exactly full: a 4x4x2 machine needs 32 BP records. The check for missing
    // BPs further down builds on this equality.
    if (n != bp_count) {
        dprintfx(D_ALWAYS, "VX: ERROR - machine size mismatch (BPs_in_VX=%d rmbpnum=%d)\n", n, bp_count);
        return 1;
    }
    const int bp_cnodes = bsize.x * bsize.y * bsize.z;
    // Starts at a whole BP, for example 8 * 8 * 8 = 512 c-nodes, and is only ever lowered by a BP
    // that can hold smaller partitions.
    int minimum = bp_cnodes;
    for (int i = 0; i < bp_count; ++i) {
        rm_BP* record = nullptr;
        // The snapshot is read as a sequence: the First code for the first record, the Next code
        // for each later one. The switch and wire loops follow the same pattern.
        if (get(snapshot, i == 0 ? RM_FirstBP : RM_NextBP, &record) != 0 || !record) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        cmVxBP* bp = new cmVxBP;
        if (bp->initResources(record) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to initialize BP\n");
            // Not yet in the grid or the index, so it can be deleted directly. The same holds for
            // the location check below, which has to pass before the location is turned into a
            // grid index.
            delete bp;
            return 1;
        }
        if (bp->minPartitionSize < minimum) minimum = bp->minPartitionSize;
        const VxSize& l = bp->location;
        if (l.x < 0 || l.y < 0 || l.z < 0 || l.x >= msize.x || l.y >= msize.y || l.z >= msize.z) {
            dprintfx(D_ALWAYS, "VX: ERROR - BP %s at %dx%dx%d lies outside the machine\n", bp->id.chars(), l.x, l.y,
                     l.z);
            delete bp;
            return 1;
        }
        // The grid cell holds the model's reference: a BP that a second one
        // at the same location displaces is released with it.
        cmVxBP*& cell = BPs[rmToQWloc[l.x + msize.x * (l.y + msize.y * l.z)]];
        if (cell) cell->rel_ref("cmVxMachine::initResources displaced");
        bp->get_ref("cmVxMachine::initResources grid");
        cell = bp;
        bpIndex.insert(bp->id, bp);
    }
    minPartitionSize = minimum;
    for (int i = 0; i < n; ++i) {
        // Since the record count equals the number of cells, two BPs at one location always leave
        // another cell empty, and that is caught here. The message turns the index back into a
        // location, x running fastest: in a 4x4x2 machine cell 25 is x = 25 % 4 = 1, y = (25 / 4)
        // % 4 = 2, z = 25 / 16 = 1.
        if (!BPs[i]) {
            dprintfx(D_ALWAYS, "VX: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", i % msize.x,
                     (i / msize.x) % msize.y, i / (msize.x * msize.y));
            return 1;
        }
        // Appended before the grid's reference is released, so that the release cannot be the last
        // one. The list is filled in grid order, not in the order of the bridge's records.
        bpList.append(BPs[i]);
        BPs[i]->rel_ref("cmVxMachine::initResources grid");
    }
    // Switches and wires get only their fixed data here: identifiers, dimension and end points.
    // Their states, partitions and connections are first read by updateResources.
    for (int i = 0; i < switch_count; ++i) {
        rm_switch* record = nullptr;
        if (get(snapshot, i == 0 ? RM_FirstSwitch : RM_NextSwitch, &record) != 0 || !record) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to get the next Switch from DB\n");
            return 1;
        }
        cmVxSwitch* s = new cmVxSwitch;
        if (s->initResources(record) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to initialize Switch\n");
            delete s;
            return 1;
        }
        switchList.append(s);
        // The index by id is how updateResources finds the switch for a later record; the wires
        // are indexed for the same reason.
        switchIndex.insert(s->id, s);
    }
    for (int i = 0; i < wire_count; ++i) {
        rm_wire* record = nullptr;
        if (get(snapshot, i == 0 ? RM_FirstWire : RM_NextWire, &record) != 0 || !record) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        cmVxWire* w = new cmVxWire;
        if (w->initResources(record) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to initialize Wire\n");
            delete w;
            return 1;
        }
        wireList.append(w);
        wireIndex.insert(w->id, w);
    }
    // Last, because it works on the complete lists of BPs, switches and wires.
    if (setupDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to setup VX data structures in cmVxMachine\n");
        return 1;
    }
    // Set only after every step has succeeded, so a partly loaded model never counts as
    // initialized.
    initialized = true;
    return 0;
}

// Refreshes the loaded model in place. It answers 0 when all records were taken over, 1 when the
// bridge could not be read or a component failed to update, and 5 when the snapshot no longer fits
// the model and the caller must load it anew. Sizes and counts are compared before any component
// is touched, but a later failure leaves the components already visited with their new values.
int cmVxMachine::updateResources(rm_VXA* snapshot, int mode) {
    dprintfx(D_VX_LOAD, "VX: starting update of VX Machine resources\n");
    VxSize msize, bsize;
    int rc;
    if ((rc = get_size(snapshot, RM_Msize, msize)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_VX_LOAD, "VX: Mach size from bridge  = %dx%dx%d BPs\n", msize.x, msize.y, msize.z);
    if (msize != machineSize) {
        dprintfx(D_ALWAYS, "VX: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
                 machineSize.x, machineSize.y, machineSize.z, msize.x, msize.y, msize.z);
        return 5;
    }
    if ((rc = get_size(snapshot, RM_BPsize, bsize)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_VX_LOAD, "VX: BP size from bridge    = %dx%dx%d c-nodes\n", bsize.x, bsize.y, bsize.z);
    if (bsize != bpSize) {
        dprintfx(D_ALWAYS, "VX: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
                 bpSize.x, bpSize.y, bpSize.z, bsize.x, bsize.y, bsize.z);
        return 5;
    }
    int count = 0;
    if ((rc = get(snapshot, RM_BPNum, &count)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_VX_LOAD, "VX: BP count from bridge   = %d BPs\n", count);
    if (count != bpList.count()) {
        dprintfx(D_ALWAYS, "VX: orig BP count %d doesn't match %d from bridge. Must re-init!\n", bpList.count(), count);
        return 5;
    }
    // Kept aside because count is reused for the switches and the wires.
    const int bp_count = count;
    if ((rc = get(snapshot, RM_SwitchNum, &count)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_VX_LOAD, "VX: SW count from bridge   = %d Switches\n", count);
    if (count != switchList.count()) {
        dprintfx(D_ALWAYS, "VX: orig switch count %d doesn't match %d from bridge. Must re-init!\n",
                 switchList.count(), count);
        return 5;
    }
    const int switch_count = count;
    if ((rc = get(snapshot, RM_WireNum, &count)) != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_VX_LOAD, "VX: Wire count from bridge = %d Wires\n", count);
    if (count != wireList.count()) {
        dprintfx(D_ALWAYS, "VX: orig wire count %d doesn't match %d from bridge. Must re-init!\n", wireList.count(),
                 count);
        return 5;
    }
    const int wire_count = count;
    if (static_cast<int>(bpIndex.size()) != bp_count) return 5;
    // Computed afresh on each update, so the machine's minimum can rise again as well as fall when
    // the I/O nodes of its BPs change.
    int minimum = bpSize.x * bpSize.y * bpSize.z;
    for (int i = 0; i < bp_count; ++i) {
        rm_BP* record = nullptr;
        VxSize l;
        if (get(snapshot, i == 0 ? RM_FirstBP : RM_NextBP, &record) != 0 || !record ||
            get_size(record, RM_BPLoc, l) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        // BPs are matched by location, switches and wires by id. A location outside the grid
        // leaves this null and ends in a re-init, without the grid being indexed.
        cmVxBP* bp = nullptr;
        if (l.x >= 0 && l.y >= 0 && l.z >= 0 && l.x < machineSize.x && l.y < machineSize.y && l.z < machineSize.z)
            bp = BPs[rmToQWloc[l.x + machineSize.x * (l.y + machineSize.y * l.z)]];
        if (!bp) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", l.x, l.y, l.z);
            return 5;
        }
        const int result = bp->updateResources(record, mode);
        // A BP answers 5 when the bridge lists a node card it does not know; this is passed on
        // unchanged so that the caller rebuilds the model.
        if (result == 5) return 5;
        if (result != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to update BP\n");
            return 1;
        }
        if (bp->minPartitionSize < minimum) minimum = bp->minPartitionSize;
    }
    minPartitionSize = minimum;
    dprintfx(D_VEXMESH, "VX: min_vx_partition == %d\n", minPartitionSize);
    for (int i = 0; i < switch_count; ++i) {
        rm_switch* record = nullptr;
        char* id = nullptr;
        if (get(snapshot, i == 0 ? RM_FirstSwitch : RM_NextSwitch, &record) != 0 || !record ||
            get(record, RM_SwitchID, &id) != 0) {
            // The id may have been handed over even though the step failed; when it was not, it is
            // still null and the free does nothing.
            std::free(id);
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to get the next switch from DB\n");
            return 1;
        }
        // The lookup works on a string made from the id, and the failure message prints the id
        // itself, so the id is released only after both.
        cmVxSwitch** s = id ? switchIndex.find(string(id)) : nullptr;
        if (!s) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to locate Switch %s. Must re-init!\n", id ? id : "NULL");
            std::free(id);
            return 5;
        }
        std::free(id);
        if ((*s)->updateResources(record) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to update Switch\n");
            return 1;
        }
    }
    // Wires follow the same steps as the switches: read the record and its id, find the wire,
    // release the id, update. An unknown or absent id answers 5.
    for (int i = 0; i < wire_count; ++i) {
        rm_wire* record = nullptr;
        char* id = nullptr;
        if (get(snapshot, i == 0 ? RM_FirstWire : RM_NextWire, &record) != 0 || !record ||
            get(record, RM_WireID, &id) != 0) {
            std::free(id);
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        cmVxWire** w = id ? wireIndex.find(string(id)) : nullptr;
        if (!w) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to locate wire %s. Must re-init!\n", id ? id : "NULL");
            std::free(id);
            return 5;
        }
        std::free(id);
        if ((*w)->updateResources(record) != 0) {
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to update Wire\n");
            return 1;
        }
    }
    dprintfx(D_VX_LOAD, "VX: update of VX/A Machine resources ended successfully\n");
    return 0;
}

// ---- base partitions ----

void cmVxBP::setMinPartitionSize(int io_nodes) {
    // Both fields are set together, from the sum over the BP's node cards, so that the count and
    // the minimum derived from it always agree.
    ioNodeCount = io_nodes;
    minPartitionSize = min_partition_size(io_nodes);
}

// Fills a new BP from its record and creates its node cards. The result of the state read decides
// the answer. When the bridge gives no node card list, the I/O node sum stays 0 and the minimum
// partition becomes 512 c-nodes.
int cmVxBP::initResources(rm_BP* record) {
    get_text(record, RM_BPID, id);
    VxSize l;
    get_size(record, RM_BPLoc, l);
    unsigned char sdb = 0;
    get(record, RM_BPSDB, &sdb);
    int raw_state = 0;
    const int rc = get(record, RM_BPState, &raw_state);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to get BP info from DB\n");
        return rc;
    }
    subDividedBusy = sdb ? 1 : 0;
    basePartitionState(raw_state);
    location = l;
    orderedLocation = l;
    rm_nodecard_list* cards = nullptr;
    int count = 0;
    // The node cards are not part of the BP's record: they are fetched by the BP's id, as a list
    // of their own that has to be freed below.
    VxManager::rm_get_nodecards_p(id.chars(), &cards);
    if (cards) get(cards, RM_NodeCardListSize, &count);
    int io_nodes = 0;
    int made = 0;
    for (int i = 0; cards && i < count; ++i) {
        rm_nodecard* nc = nullptr;
        if (get(cards, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, &nc) != 0 || !nc) break;
        cmVxNodeCard* card = new cmVxNodeCard;
        // The first call sets the card's identity and quarter, the second its state and partition.
        // The card is filed by quarter and id only afterwards, because both are set by the first.
        card->initResources(this, nc);
        card->updateResources(nc);
        // Only a real quarter may index the quarters array. The link is made both ways: the card
        // points to its quarter, and the quarter lists the card.
        if (card->quarter != VX_QUARTER_NONE) {
            card->quarterRecord = &quarters[card->quarter];
            quarters[card->quarter].addNodeCard(card);
        }
        nodeCardList.append(card);
        nodeCardIndex.insert(card->id, card);
        // Added after the update, which sets the card's I/O node count again.
        io_nodes += card->ioNodeCount;
        ++made;
    }
    setMinPartitionSize(io_nodes);
    if (cards) VxManager::rm_free_nodecard_list_p(cards);
    dprintfx(D_ALWAYS,
             "QW: VX: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d min_partition_size = %d\n",
             id.chars(), location.x, location.y, location.z, made, ioNodeCount, minPartitionSize);
    return rc;
}

// Updates the existing cards from a freshly fetched list and never creates one. Bridge results are
// added to the caller's sum, so a read failure shows in the BP's own answer. The return value
// tells only whether the cards still match: 5 for a card that is not in the index, otherwise 0.
int cmVxBP::rereadNodeCards(int& sum) {
    rm_nodecard_list* cards = nullptr;
    int count = 0;
    sum += VxManager::rm_get_nodecards_p(id.chars(), &cards);
    if (cards) sum += get(cards, RM_NodeCardListSize, &count);
    int io_nodes = 0;
    int result = 0;
    for (int i = 0; cards && i < count; ++i) {
        rm_nodecard* nc = nullptr;
        const int r = get(cards, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, &nc);
        sum += r;
        if (r != 0 || !nc) break;
        string card_id;
        sum += get_text(nc, RM_NodeCardID, card_id);
        cmVxNodeCard** card = nodeCardIndex.find(card_id);
        if (!card) {
            dprintfx(D_ALWAYS, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n",
                     "int cmVxBP::updateResources(rm_BP*, int)", card_id.chars());
            // Leaves the loop instead of returning, so that the list is still freed below.
            result = 5;
            break;
        }
        (*card)->updateResources(nc);
        io_nodes += (*card)->ioNodeCount;
    }
    // After a mismatch the old counts stay, since the model is about to be rebuilt.
    if (result == 0) setMinPartitionSize(io_nodes);
    if (cards) VxManager::rm_free_nodecard_list_p(cards);
    return result;
}

// Reads all six fields into locals first and applies them only when every read answered 0, so a
// failed read leaves the BP as it was. The node cards are fetched again only when needed, which
// saves a bridge call for each BP that is up and not subdivided.
int cmVxBP::updateResources(rm_BP* record, int mode) {
    int raw_state = 0, memory = 0, part_state = 0;
    unsigned char sdb = 0, second = 0;
    string part;
    int sum = get(record, RM_BPState, &raw_state);
    sum += get(record, RM_BPComputeNodeMemory, &memory);
    sum += get_text(record, RM_BPPartID, part);
    sum += get(record, RM_BPPartState, &part_state);
    sum += get(record, RM_BPSDB, &sdb);
    sum += get(record, RM_BPSD, &second);
    if (sum == 0) {
        // Has to be taken before the new state is stored. A BP that was subdivided and is now
        // whole again still gets one more reading of its cards; without it they would keep the
        // partitions they had while it was divided.
        const bool reread_before = state != VX_BP_UP || subDividedBusy;
        currentPartition = part;
        basePartitionState(raw_state);
        basePartitionCnodeMemory(memory);
        setCurrentPartitionState(part_state);
        subDividedBusy = sdb ? 1 : 0;
        secondFlag = second ? 1 : 0;
        // Mode 2 forces the reading for every BP.
        if (mode == 2 || reread_before || state != VX_BP_UP || subDividedBusy) {
            if (rereadNodeCards(sum) == 5) return 5;
        }
    }
    dprintfx(D_ALWAYS, "QW: VX: BP=%s SDB=%s PT=%s(%s)\n", id.chars(), sdb ? "Y" : "N", part.chars(),
             enum_to_string(rm_to_VxPartitionState_t(part_state)));
    // Includes whatever rereadNodeCards added, so it can be nonzero although the BP's own fields
    // were applied.
    return sum;
}

// ---- node cards ----

int cmVxNodeCard::initResources(cmVxBP* bp, rm_nodecard* record) {
    // Copied before the record is read, so both are set even when the read fails, and the trace at
    // the end runs in either case.
    exclusiveSnapshot = exclusive;
    stepsRunningSnapshot = stepsRunning;
    string card_id;
    int raw_quarter = 0, io = 0;
    int sum = get_text(record, RM_NodeCardID, card_id);
    sum += get(record, RM_NodeCardQuarter, &raw_quarter);
    sum += get(record, RM_NodeCardIONodes, &io);
    int result = 0;
    if (sum != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR in %s when initializing resources.\n",
                 "int cmVxNodeCard::initResources(cmVxBP*, rm_nodecard*)");
        result = 1;
    } else {
        // Reached only when all three reads succeeded, so a card never holds half of its identity.
        // The full name joins the BP's id and the card's with a dash: card N1 of BP R0 becomes
        // R0-N1.
        id = card_id;
        fullName = bp->id;
        fullName += "-";
        fullName += card_id;
        bpId = bp->id;
        vxNodeCardQuarter(raw_quarter);
        // A negative count is taken as 0, so that it cannot lower the BP's sum and with it the
        // choice of the minimum partition.
        ioNodeCount = io < 0 ? 0 : io;
        dprintfx(D_VX_BRIDGE, "VX: NC=%s Quarter = %d ionodeCount = %d\n", fullName.chars(), quarter, ioNodeCount);
    }
    traceLevels("int cmVxNodeCard::initResources(cmVxBP*, rm_nodecard*)");
    return result;
}

// Refreshes what can change on a card: I/O nodes, state, partition and partition state. The id and
// the quarter stay as initResources set them. When any read fails, all the old values are kept.
int cmVxNodeCard::updateResources(rm_nodecard* record) {
    string part;
    int part_state = 0, raw_state = 0, io = 0;
    int sum = get_text(record, RM_NodeCardPartID, part);
    sum += get(record, RM_NodeCardPartState, &part_state);
    sum += get(record, RM_NodeCardState, &raw_state);
    sum += get(record, RM_NodeCardIONodes, &io);
    if (sum != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to get node card state from the Bridge API.\n");
        return 1;
    }
    ioNodeCount = io < 0 ? 0 : io;
    vxNodeCardState(raw_state);
    currentPartition = part;
    setCurrentPartitionState(part_state);
    traceLevels("int cmVxNodeCard::updateResources(rm_nodecard*)");
    return 0;
}

// ---- switches ----

int cmVxSwitch::initResources(rm_switch* record) {
    // The texts go into locals first, so a failed read does not overwrite the switch's fields.
    string sid, bid;
    int raw_dim = 0;
    int sum = get_text(record, RM_SwitchID, sid);
    sum += get_text(record, RM_SwitchBPID, bid);
    sum += get(record, RM_SwitchDim, &raw_dim);
    if (sum != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to get Switch info from DB\n");
        return sum;
    }
    id = sid;
    bpId = bid;
    vxSwitchDimension(raw_dim);
    dprintfx(D_VX_SWITCH, "VX: switch_id=%s bp_id=%s dim=%s (in init)\n", id.chars(), bpId.chars(),
             enum_to_string(dimension));
    return 0;
}

// Takes the state and then rebuilds the connection list from the record, as the bridge reports the
// connections in full each time.
int cmVxSwitch::updateResources(rm_switch* record) {
    int raw_state = 0, count = 0;
    int sum = get(record, RM_SwitchState, &raw_state);
    sum += get(record, RM_SwitchConnNum, &count);
    if (sum != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - could not get switch state from the Bridge API.\n");
        return sum;
    }
    vxSwitchState(raw_state);
    // Cleared only after the state and the count were read, so a failure up to there leaves the
    // old connections in place.
    connections.clearList();
    if (dprintf_flag_is_set(D_VX_LOAD))
        dprintfx(D_VX_SWITCH, "VX: switch_id=%s state=%s (in update)\n", id.chars(), enum_to_string(state));
    for (int i = 0; i < count; ++i) {
        // Holds a null partition id at first, so the id can be freed on both paths below. On
        // success it is copied into the connection before it is freed.
        rm_connection_t conn{0, 0, nullptr, 0};
        const int rc = get(record, i == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &conn);
        if (rc != 0) {
            std::free(conn.part_id);
            dprintfx(D_ALWAYS, "VX: ERROR - Failed to get the next Switch Connection from DB\n");
            return rc;
        }
        VxPortConnection* pc = new VxPortConnection;
        pc->fromSwitchPort(conn.from_port);
        pc->toSwitchPort(conn.to_port);
        pc->partition = conn.part_id ? string(conn.part_id) : string("");
        pc->setCurrentPartitionState(conn.part_state);
        std::free(conn.part_id);
        connections.append(pc);
        // With the load flag off the port names are not even converted to text for each
        // connection.
        if (dprintf_flag_is_set(D_VX_LOAD))
            dprintfx(D_VX_SWITCH, "VX:   conn: from=%s to=%s partId=%s partState=%s\n",
                     enum_to_string(pc->fromPort).chars(), enum_to_string(pc->toPort).chars(),
                     pc->partition.chars(), enum_to_string(pc->partitionState));
    }
    return 0;
}

// ---- wires ----

int cmVxWire::initResources(rm_wire* record) {
    // A wire's record gives its two ends as port records, and the component id and port number are
    // read from those in a second step.
    string wid, from_id, to_id;
    rm_port* from = nullptr;
    rm_port* to = nullptr;
    int from_port = -1, to_port = -1;
    int sum = get_text(record, RM_WireID, wid);
    sum += get(record, RM_WireFromPort, &from);
    sum += get(record, RM_WireToPort, &to);
    if (from) {
        sum += get_text(from, RM_PortComponentID, from_id);
        sum += get(from, RM_PortID, &from_port);
    } else {
        // A missing port record counts as a failure even when the bridge answered 0 for it; the
        // other end is treated the same way.
        sum += 1;
    }
    if (to) {
        sum += get_text(to, RM_PortComponentID, to_id);
        sum += get(to, RM_PortID, &to_port);
    } else {
        sum += 1;
    }
    if (sum != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to get Wire info from DB\n");
        return sum;
    }
    // Both ends are known here, so the wire is filled in completely or not at all.
    id = wid;
    fromComponentId = from_id;
    fromPort = rm_to_VxPort_t(from_port);
    toComponentId = to_id;
    toPort = rm_to_VxPort_t(to_port);
    dprintfx(D_VX_BRIDGE, "VX: initResources() Wire id = %s from %s:%d to %s:%d\n", id.chars(),
             fromComponentId.chars(), fromPort, toComponentId.chars(), toPort);
    return 0;
}

// Refreshes the state and the partition; the ends keep what initResources gave them. As with the
// other components, the fields change only when all reads succeeded.
int cmVxWire::updateResources(rm_wire* record) {
    int raw_state = 0, part_state = 0;
    string part;
    int sum = get(record, RM_WireState, &raw_state);
    sum += get_text(record, RM_WirePartID, part);
    sum += get(record, RM_WirePartState, &part_state);
    if (sum != 0) {
        dprintfx(D_ALWAYS, "VX: ERROR - Failed to get wire state from the Bridge API.\n");
        return sum;
    }
    vxWireState(raw_state);
    currentPartition = part;
    setCurrentPartitionState(part_state);
    dprintfx(D_VX_SWITCH, "VX: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n", id.chars(),
             fromComponentId.chars(), fromPort, toComponentId.chars(), toPort, currentPartition.chars(), state);
    return 0;
}
