#include "cmd/VxStatus.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/CmdLine.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "stream/NetStream.h"
#include "vx/VxRecords.h"

namespace {

constexpr int32_t kBasePartitions = 0x4000;
constexpr int32_t kPartitions = 0x8000;
constexpr std::size_t kLastColumn = 4096;

// Uncatalogued lines of the listings.
#define VX_OUT(...) dprintfx(3, __VA_ARGS__)

bool first_generation(const VxMachine* m) { return strncasecmp(m->machineId.chars(), "VXA", 3) == 0; }

bool has_partition(const string& name, int state) { return name.length() > 0 && state != 0; }

std::string fmt3(int a, int b, int c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%dx%dx%d", a, b, c);
    return buf;
}

template <class T, class F>
void each(VxRefList<T>& list, F f) {
    list.each(f);
}

// A cell of the drawing: text right-aligned in width, cut to it.
std::string cell(const std::string& text, std::size_t width) {
    const std::string t = text.size() > width ? text.substr(0, width) : text;
    return std::string(width - t.size(), ' ') + t;
}

void switch_details(VxSwitch* sw, const char* indent) {
    const bool deep = indent[0] != '\0';
    dprintfx(0x83, 15, 169, deep ? "  Switch ID: %1$s\n" : "Switch ID: %1$s\n", sw->id.chars());
    dprintfx(0x83, 15, 170, deep ? "    Switch State: %1$s\n" : "  Switch State: %1$s\n", enum_to_string(sw->state));
    dprintfx(0x83, 15, 171, deep ? "    Base Partition: %1$s\n" : "  Base Partition: %1$s\n", sw->bpId.chars());
    dprintfx(0x83, 15, 172, deep ? "    Switch Dimension: %1$s\n" : "  Switch Dimension: %1$s\n",
             enum_to_string(sw->dimension));
    if (deep)
        dprintfx(0x83, 15, 173, "    Switch Connections:\n");
    else
        dprintfx(0x83, 15, 173, "  Switch Connections: %s\n", sw->connections.count() == 0 ? "NONE" : "");
    sw->connections.each([](VxPortConnection* pc) {
        const bool used = has_partition(pc->partition, pc->partitionState);
        dprintfx(0x83, 15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n",
                 enum_to_string(pc->fromPort).chars(), enum_to_string(pc->toPort).chars(),
                 used ? enum_to_string(pc->partitionState) : "NONE", used ? pc->partition.chars() : "NONE");
    });
}

void partition_line(const string& name, vx_partition_state_t state) {
    const bool used = has_partition(name, state);
    dprintfx(0x83, 15, 179, "  PartitionState=%1$s Partition=%2$s\n", used ? enum_to_string(state) : "NONE",
             used ? name.chars() : "NONE");
}

void labelled(Vector<string>& items, int number, const char* text) {
    string label;
    dprintfToBuf(label, D_NOHEADER | D_NLS, 15, number, text);
    FormatVxList(items, label);
}

}  // namespace

template <>
int wireCompare<VxWire*>(VxWire* const& a, VxWire* const& b) {
    const int c = strcmpx(a->currentPartition.chars(), b->currentPartition.chars());
    if (c != 0) return c > 0 ? -1 : 1;
    const int d = strcmpx(a->id.chars(), b->id.chars());
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// ---- the query ----

int read_vexmesh_reply(QwStream& s, VxMachine*& machine) {
    machine = nullptr;
    int result = 0;
    if (!s.route(result) || !s.skiprecord()) return 0;
    if (result != 1) return s.skiprecord() ? 1 : 0;
    VxMachine* m = new VxMachine;
    m->get_ref("read_vexmesh_reply");
    if (!m->routeFastPath(s) || !s.skiprecord()) {
        m->rel_ref("read_vexmesh_reply");
        return 0;
    }
    machine = m;
    return 1;
}

QwQueryVexmesh::QwQueryVexmesh() : QwQuery(150) { ApiProcess::create(1); }

QwQueryVexmesh::~QwQueryVexmesh() {
    if (machine_) machine_->rel_ref("QwQueryVexmesh");
}

VxMachine* QwQueryVexmesh::getObjs(QW_Daemon daemon, const char* host, int* count, int* error) {
    if (machine_) machine_->rel_ref("QwQueryVexmesh");
    machine_ = nullptr;
    if (count) *count = 0;
    if (error) *error = 0;
    std::unique_ptr<QwStream> s;
    const int rc = send(host, s, daemon);
    if (rc != QW_API_OK) {
        if (error) *error = rc;
        return nullptr;
    }
    VxMachine* m = nullptr;
    if (!read_vexmesh_reply(*s, m)) {
        if (error) *error = QW_API_PROTOCOL;
        return nullptr;
    }
    if (m) {
        // The reply's reference becomes the query's.
        m->get_ref("QwQueryVexmesh");
        m->rel_ref("read_vexmesh_reply");
    }
    machine_ = m;
    if (count) *count = m ? 1 : 0;
    return m;
}

// ---- the listings ----

void ProcessVexmeshResourceInfo(QwQueryVexmesh* query, char** list, int32_t flags, int long_flag,
                                const VxListingOptions& options) {
    const int rc = query->setRequest(flags, list, 0, 0);
    if (rc < 0) {
        if (options.debug) VX_OUT("QwQueryVexmesh::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, error = 0;
    VxMachine* machine = query->getObjs(QW_CM, nullptr, &count, &error);
    if (!machine && error < 0 && error != -6) {
        if (error == -17)
            dprintfx(0x83, 1, 153, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName,
                     MyName);
        else
            dprintfx(0x83, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Qwrt_negotiator", options.activeCM);
        set_rc(1);
        return;
    }
    if (!machine || count == 0) {
        dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        return;
    }
    if (flags == kBasePartitions)
        DisplayVexmeshBasePartitions(machine, list);
    else if (flags == kPartitions)
        DisplayVexmeshPartitions(machine);
    else if (long_flag == 1)
        DisplayVexmeshLongFormat(machine);
    else
        DisplayVexmeshShortFormat(machine, options);
}

void DisplayVexmeshShortFormat(VxMachine* m, const VxListingOptions& options) {
    DISPLAY_RECORD recs[5];
    set_disp_rec(&recs[0], "Name", 15, 213, 12);
    set_disp_rec(&recs[1], "Base Partitions", 15, 223, 13);
    set_disp_rec(&recs[2], "c-nodes", 15, 224, 10);
    set_disp_rec(&recs[3], "InQ", 15, 215, 3);
    set_disp_rec(&recs[4], "Run", 15, 218, 3);
    if (options.wide) resize_disp_rec(&recs[0], m->machineId.chars());
    std::string header;
    for (int i = 0; i < 5; ++i) {
        if (i) header += ' ';
        resize_disp_rec(&recs[i], recs[i].header);
        append_with_width(header, &recs[i], recs[i].header, 0);
    }
    dprintfx(0x83, 15, 6, "%1$s\n", header.c_str());
    const VxSize& s = m->machineSize;
    const VxSize& b = m->bpSize;
    const std::string cells[5] = {m->machineId.chars(), fmt3(s.x, s.y, s.z), fmt3(s.x * b.x, s.y * b.y, s.z * b.z),
                                  std::to_string(m->totalJobCount), std::to_string(m->runningJobCount)};
    std::string line;
    for (int i = 0; i < 5; ++i) {
        if (i) line += ' ';
        append_with_width(line, &recs[i], cells[i].c_str(), i >= 3);
    }
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

void DisplayVexmeshLongFormat(VxMachine* m) {
    const VxSize& s = m->machineSize;
    const VxSize& b = m->bpSize;
    const long long bps = static_cast<long long>(s.x) * s.y * s.z;
    dprintfx(0x83, 15, 162, "\tTotal Vexmesh Base Partitions  %1$d\n", static_cast<int>(bps));
    dprintfx(0x83, 15, 163, "\tTotal Vexmesh Compute Nodes    %1$d\n", static_cast<int>(bps * b.x * b.y * b.z));
    dprintfx(0x83, 15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n", s.x, s.y, s.z);
    dprintfx(0x83, 15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n", s.x * b.x, s.y * b.y,
             s.z * b.z);
    VX_OUT("\n");

    dprintfx(0x83, 15, 166, "\t-- list of base partitions --\n");
    const int X = std::max(0, s.x), Y = std::max(0, s.y), Z = std::max(0, s.z);
    std::vector<VxBP*> grid(static_cast<std::size_t>(X) * Y * Z, nullptr);
    std::size_t width = 0;
    m->bpList.each([&](VxBP* bp) {
        width = std::max(width, std::strlen(bp->id.chars()));
        if (has_partition(bp->currentPartition, bp->currentPartitionState))
            width = std::max(width, std::strlen(bp->currentPartition.chars()));
        const VxSize& l = bp->location;
        if (l.x < 0 || l.y < 0 || l.z < 0 || l.x >= X || l.y >= Y || l.z >= Z) return;
        grid[static_cast<std::size_t>(X) * Y * l.z + static_cast<std::size_t>(X) * l.y + l.x] = bp;
    });
    width = std::max<std::size_t>(width + 3, 13);
    const std::size_t row = width * X + 1;
    const std::string dashes = row >= 2 ? std::string(row - 2, '-') : std::string();
    for (int z = Z - 1; z >= 0; --z) {
        char title[32];
        std::snprintf(title, sizeof title, "Z = %d", z);
        VX_OUT("%s\n", title);
        VX_OUT("%s\n", std::string(std::strlen(title), '=').c_str());
        VX_OUT("   %s\n", ("+" + dashes + "+").c_str());
        for (int y = Y - 1; y >= 0; --y) {
            std::string ids = "|", states = "|", parts = "|";
            for (int x = 0; x < X; ++x) {
                VxBP* bp = grid[static_cast<std::size_t>(X) * Y * z + static_cast<std::size_t>(X) * y + x];
                std::string id, st, pt;
                if (bp) {
                    id = bp->id.chars();
                    if (has_partition(bp->currentPartition, bp->currentPartitionState)) {
                        st = enum_to_string(bp->currentPartitionState);
                        pt = bp->currentPartition.chars();
                    } else if (bp->subDividedBusy) {
                        st = "<sdb>";
                        pt = " * ";
                    } else {
                        st = pt = "<none>";
                    }
                }
                ids += cell(id, width - 1) + "|";
                states += cell(st, width - 1) + "|";
                parts += cell(pt, width - 1) + "|";
            }
            VX_OUT("   %s\n", ids.c_str());
            VX_OUT("%2d %s\n", y, states.c_str());
            VX_OUT("   %s\n", parts.c_str());
            const char end = y == 0 ? '+' : '|';
            VX_OUT("   %s\n", (std::string(1, end) + dashes + std::string(1, end)).c_str());
        }
        VX_OUT("\n");
    }

    dprintfx(0x83, 15, 167, "\t-- list of switches --\n");
    m->switchList.each([](VxSwitch* sw) { switch_details(sw, ""); });
    VX_OUT("\n");

    dprintfx(0x83, 15, 168, "\t-- list of wires --\n");
    std::vector<VxWire*> wires;
    m->wireList.each([&](VxWire* w) { wires.push_back(w); });
    std::stable_sort(wires.begin(), wires.end(),
                     [](VxWire* a, VxWire* b) { return wireCompare<VxWire*>(a, b) < 0; });
    for (VxWire* w : wires) {
        dprintfx(0x83, 15, 175, "Wire Id: %1$s\n", w->id.chars());
        dprintfx(0x83, 15, 176, "  Wire State: %1$s\n", enum_to_string(w->state));
        dprintfx(0x83, 15, 177, "  FromComponent=%1$s FromPort=%2$s\n", w->fromComponentId.chars(),
                 enum_to_string(w->fromPort).chars());
        dprintfx(0x83, 15, 178, "  ToComponent=%1$s ToPort=%2$s\n", w->toComponentId.chars(),
                 enum_to_string(w->toPort).chars());
        partition_line(w->currentPartition, w->currentPartitionState);
    }
}

void DisplayVexmeshBasePartitions(VxMachine* m, char**) {
    if (m->bpList.count() == 0) {
        dprintfx(0x83, 15, 184, "%1$s: There is currently no base partition status to report.\n", MyName);
        return;
    }
    m->bpList.each([](VxBP* bp) {
        dprintfx(0x83, 15, 186, "Base Partition Id: %1$s\n", bp->id.chars());
        dprintfx(0x83, 15, 187, "  Base Partition State: %1$s\n", enum_to_string(bp->state));
        dprintfx(0x83, 15, 188, "  Location: (%1$d,%2$d,%3$d)\n", bp->location.x, bp->location.y, bp->location.z);
        const long long mb = bp->get_real_memory() < 0 ? 0 : static_cast<long long>(bp->get_real_memory());
        const std::string memory = std::to_string(mb) + " mb";
        dprintfx(0x83, 15, 208, "  C-node Memory: %1$s\n", memory.c_str());
        dprintfx(0x83, 15, 235, "  Number of IONodes: %1$d\n", bp->ioNodeCount);
        dprintfx(0x83, 15, 189, "  Sub Divided Busy: %1$s\n", bp->subDividedBusy ? "True" : "False");
        if (has_partition(bp->currentPartition, bp->currentPartitionState)) {
            partition_line(bp->currentPartition, bp->currentPartitionState);
        } else if (bp->subDividedBusy) {
            dprintfx(0x83, 15, 190, "  Node Card List:\n");
            bp->nodeCardList.each([](VxNodeCard* nc) {
                if (nc->subDividedBusy) {
                    dprintfx(0x83, 15, 236,
                             "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s SubDividedBusy=%4$s\n",
                             nc->id.chars(), enum_to_string(nc->state), enum_to_string(nc->quarter), "True");
                    nc->ioNodeList.each([](VxIONode* io) {
                        const bool used = has_partition(io->currentPartition, io->currentPartitionState);
                        dprintfx(0x83, 15, 237,
                                 "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s Partition=%4$s\n",
                                 io->id.chars(), io->ipAddress.chars(),
                                 used ? enum_to_string(io->currentPartitionState) : "NONE",
                                 used ? io->currentPartition.chars() : "NONE");
                    });
                } else {
                    const bool used = has_partition(nc->currentPartition, nc->currentPartitionState);
                    dprintfx(0x83, 15, 191,
                             "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s "
                             "Partition=%5$s\n",
                             nc->id.chars(), enum_to_string(nc->state), enum_to_string(nc->quarter),
                             used ? enum_to_string(nc->currentPartitionState) : "NONE",
                             used ? nc->currentPartition.chars() : "NONE");
                }
            });
        } else {
            partition_line(string(""), VX_PARTITION_FREE);
        }
        VX_OUT("\n");
    });
}

void DisplayVexmeshPartitions(VxMachine* m) {
    if (m->partitionList.count() == 0) {
        dprintfx(0x83, 15, 185, "%1$s: There is currently no partition status to report.\n", MyName);
        return;
    }
    const bool first = first_generation(m);
    m->partitionList.each([&](VxPartition* p) {
        dprintfx(0x83, 15, 192, "Partition Id: %1$s\n", p->id.chars());
        dprintfx(0x83, 15, 193, "  Partition State: %1$s\n", enum_to_string(p->state));
        dprintfx(0x83, 15, 194, "  Description: %1$s\n", p->description.chars());
        dprintfx(0x83, 15, 195, "  Owner: %1$s\n", p->owner.chars());
        labelled(p->users, 203, "  Users:");
        dprintfx(0x83, 15, 196, "  Connection: %1$s\n", enum_to_string(p->connection));
        dprintfx(0x83, 15, 209, "  Size: %1$d\n", p->size);
        dprintfx(0x83, 15, 210, "  Shape: %1$dx%2$dx%3$d\n", p->shape.x, p->shape.y, p->shape.z);
        dprintfx(0x83, 15, 235, "  Number of IONodes: %1$d\n", p->ioNodeCount);
        if (first)
            dprintfx(0x83, 15, 197, "  Mode: %1$s\n", enum_to_string(p->nodeMode));
        else
            labelled(p->ioNodeIds, 241, "  IONodes / Base Partition:");
        dprintfx(0x83, 15, 198, "  MloaderImage: %1$s\n", p->mloaderImage.chars());
        if (first) {
            dprintfx(0x83, 15, 199, "  BlrtsImage: %1$s\n", p->vxrtsImage.chars());
            dprintfx(0x83, 15, 200, "  LinuxImage: %1$s\n", p->linuxImage.chars());
            dprintfx(0x83, 15, 201, "  RamDiskImage: %1$s\n", p->ramDiskImage.chars());
        } else {
            dprintfx(0x83, 15, 239, "  CnLoadImage: %1$s\n", p->cnLoadImage.chars());
            dprintfx(0x83, 15, 240, "  IoLoadImage: %1$s\n", p->ioLoadImage.chars());
        }
        dprintfx(0x83, 15, 202, "  Small Partitions: %1$s\n", p->small ? "True" : "False");
        labelled(p->bpIds, 203, "  Base Partition List:");
        if (p->small == 1) {
            labelled(p->nodeCardIds, 206, "  Node Card List:");
        } else {
            dprintfx(0x83, 15, 205, "  Switch List: \n");
            typename ContextList<VxSwitch>::cursor_t c = nullptr;
            while (VxSwitch* sw = p->switchList.list().next(c)) switch_details(sw, "  ");
            dprintfx(D_VEXMESH, "wireCount = %d\n", p->wireIds.size());
            for (int i = 0; i < p->wireIds.size(); ++i) dprintfx(D_VEXMESH, "%s\n", p->wireIds[i].chars());
        }
        VX_OUT("\n");
    });
}

void FormatVxList(Vector<string>& items, string& label) {
    VX_OUT("%s ", label.chars());
    const std::size_t start = std::strlen(label.chars()) + 1;
    std::size_t column = start;
    bool first_on_line = true;
    for (int i = 0; i < items.size(); ++i) {
        const std::size_t len = std::strlen(items[i].chars());
        if (!first_on_line && column + len > kLastColumn) {
            VX_OUT("\n");
            VX_OUT("%s", std::string(start, ' ').c_str());
            column = start;
        }
        VX_OUT("%s", items[i].chars());
        column += len;
        if (column < kLastColumn) {
            VX_OUT(" ");
            ++column;
        }
        first_on_line = false;
    }
    VX_OUT("\n");
}
