// The torus machine query (150) and qwstatus's listings of its answer:
// -b (one line, or with -l the whole geometry: BPs drawn plane by plane,
// switches and wires), -B (BPs with their node cards and I/O nodes) and
// -P (partitions).
#pragma once

#include <cstdint>

#include "cmd/QwApi.h"
#include "stream/Vector.h"
#include "util/QwString.h"

class VxMachine;
class VxWire;
class QwStream;

// Reads the torus query's answer: 1 and the machine record, or 0 and an
// empty record.  Answers 1 with machine set (or null after a 0), 0 for an
// answer that broke off or does not hold together (machine then null).
int read_vexmesh_reply(QwStream& s, VxMachine*& machine);

class QwQueryVexmesh : public QwQuery {
public:
    QwQueryVexmesh();
    ~QwQueryVexmesh() override;
    // Asks the central manager for the torus machine.  Answers the machine
    // (the query's own, freed with it) with count 1, or null with count 0
    // and error 0 (the central manager had none to give) or an error code.
    VxMachine* getObjs(QW_Daemon daemon, const char* host, int* count, int* error);

private:
    VxMachine* machine_ = nullptr;
};

// The options of the listings: -W widens the name column to the name.
struct VxListingOptions {
    bool wide = false;
    int debug = 0;                  // -D: a failed request is traced
    const char* activeCM = "";      // the central manager asked
};

void ProcessVexmeshResourceInfo(QwQueryVexmesh* query, char** list, int32_t flags, int long_flag,
                                const VxListingOptions& options);
void DisplayVexmeshShortFormat(VxMachine* machine, const VxListingOptions& options);
void DisplayVexmeshLongFormat(VxMachine* machine);
void DisplayVexmeshBasePartitions(VxMachine* machine, char** list);
void DisplayVexmeshPartitions(VxMachine* machine);
// Writes label, a blank and the items separated by blanks, wrapping before
// column 4096 to lines that begin under the first item.
void FormatVxList(Vector<string>& items, string& label);
// The wire order of the long listing: by the partition using the wire,
// descending (wires of no partition last), then by wire id.
template <class T>
int wireCompare(const T& a, const T& b);
template <>
int wireCompare<VxWire*>(VxWire* const& a, VxWire* const& b);
