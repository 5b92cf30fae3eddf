// qwqres: lists the advance reservations the central manager holds, as a
// table (the default), a long listing (-l) or one raw line each (-r).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/Security.h"
#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/OptionTable.h"
#include "cmd/QwApi.h"
#include "cmd/ReservationCmd.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/Reservation.h"
#include "stream/Words.h"

namespace {

// The listing asked for.
enum class Listing { table, long_form, raw };
// Set by -l and -r; without either the table is printed. The option table in read_options refuses
// the two together, so the order of options on the command line does not decide the listing.
Listing query_mode = Listing::table;
// -s cuts host names at their first dot. It acts through chop_host on the node lists of the long
// and raw listings; the table shows just the number of nodes, so it looks the same with or without
// -s.
bool short_hosts = false;
// -W lets the table's ID and Owner columns grow to their longest text instead of being cut.
bool wide = false;
bool torus = false;  // the cluster has torus support: the torus fields are shown

#include "tables/qres.inc"

void usage(int code) { reservation_usage(kUsage, code); }

void extended_usage() { reservation_help(kUsage, 52, 1, kHelp); }

// The state code is the index, so the order of the names is fixed by the codes. short_state holds
// the same states in the same order: a new state needs a name in both arrays and a higher bound in
// both checks. A code outside 0 to 5 gives a fallback word, not a read past the array.
const char* long_state(int s) {
    static const char* names[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    return s >= 0 && s <= 5 ? names[s] : "UNDEFINED";
}
const char* short_state(int s) {
    static const char* names[] = {"W", "S", "A", "AS", "CA", "C"};
    return s >= 0 && s <= 5 ? names[s] : "U";
}

// A local time in format (at most 63 characters).
std::string local_time(int32_t t, const char* format) {
    char buf[64];
    std::time_t tt = t;
    std::tm tm{};
    // localtime_r fills the caller's own tm, so no static buffer is shared between calls. A time
    // of 0 is not treated as unset: it prints as the start of the epoch in local time.
    localtime_r(&tt, &tm);
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string time_text(int32_t t) { return local_time(t, "%a %b %e %H:%M:%S %Y"); }

// Gives eleven characters, exactly the width of the table's Start Time column. There is no year in
// it.
std::string start_cell(int32_t t) { return local_time(t, "%m/%d %H:%M"); }

// The torus connection's name.
const char* connection_name(int c) {
    switch (c) {
        case 0: return "MESH";
        case 1: return "TORUS";
        // This code has an empty name on purpose of the listing: the field still appears, with
        // nothing after its label or between its separators.
        case 2: return "";
        default: return "<unknown>";
    }
}

// The torus shape as "XxYxZ"; empty without one, or when no c-node is
// reserved.
std::string shape_text(const Reservation* r) {
    // The size test protects the three index reads below. Dimensions 4, 2 and 2 give "4x2x2".
    if (r->vxCnodes == 0 || r->vxShape.size() < 3) return "";
    return std::to_string(r->vxShape[0]) + "x" + std::to_string(r->vxShape[1]) + "x" + std::to_string(r->vxShape[2]);
}

std::string chop_host(const std::string& name) {
    // Without -s, or for a name with no dot, the name comes back whole. With -s,
    // "node1.cluster.net" becomes "node1".
    const size_t dot = name.find('.');
    return short_hosts && dot != std::string::npos ? name.substr(0, dot) : name;
}

// A width of 0 means no limit, which is how table asks for the full ID under -W. The width counts
// bytes, not displayed characters.
std::string cut(const std::string& text, size_t width) { return width && text.size() > width ? text.substr(0, width) : text; }

// The text goes in as an argument, not as the format, so a percent sign in an owner or an ID
// prints as it is.
void line(const std::string& text) { dprintfx(0x83, 15, 6, "%1$s\n", text.c_str()); }

// Prints the label with the number of entries, then one entry a line. An empty list gives just the
// label line with 0. The size is cast to long because the labels' %ld conversions expect one.
void list_lines(const char* label_fmt, int set_no, const Vector<string>& list, bool hosts) {
    dprintfx(0x83, 52, set_no, label_fmt, static_cast<long>(list.size()));
    for (int i = 0; i < list.size(); ++i)
        dprintfx(0x83, 52, 28, "                   %1$s\n",
                 (hosts ? chop_host(list[i].chars()) : std::string(list[i].chars())).c_str());
}

// The comma goes before each entry but the first, so "a" and "b" give "a,b" with no trailing
// comma, and an empty list gives an empty string.
std::string joined(const Vector<string>& list, bool hosts) {
    std::string out;
    for (int i = 0; i < list.size(); ++i) {
        if (i) out += ",";
        out += hosts ? chop_host(list[i].chars()) : std::string(list[i].chars());
    }
    return out;
}

void long_listing(Reservation* r) {
    const char* id = r->reservation_id.chars();
    // The duration is in seconds and is cut to whole minutes. The end time is worked out from
    // those minutes, so the printed start, duration and end agree: 5430 seconds shows as 90
    // minutes and an end 5400 seconds after the start.
    const int minutes = r->duration / 60;
    dprintfx(0x83, 52, 11, "=============== Reservation %1$s ===============\n", id);
    dprintfx(0x83, 52, 12, "               ID: %1$s\n", id);
    dprintfx(0x83, 52, 13, "    Creation Time: %1$s\n", time_text(r->creationTime).c_str());
    dprintfx(0x83, 52, 14, "            Owner: %1$s\n", r->owner.chars());
    dprintfx(0x83, 52, 15, "            Group: %1$s\n", r->group.chars());
    dprintfx(0x83, 52, 16, "       Start Time: %1$s\n", time_text(r->startTime).c_str());
    dprintfx(0x83, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(minutes));
    dprintfx(0x83, 52, 18, "Expected End Time: %1$s\n", time_text(r->startTime + 60 * minutes).c_str());
    dprintfx(0x83, 52, 19, "           SHARED: %1$s\n", r->mode & Reservation::MODE_SHARED ? "yes" : "no");
    dprintfx(0x83, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", r->mode & Reservation::MODE_REMOVE_ON_IDLE ? "yes" : "no");
    dprintfx(0x83, 52, 21, "           Status: %1$s\n", long_state(r->state));
    dprintfx(0x83, 52, 22, "      Modified By: %1$s\n", r->lastModifiedBy.chars());
    dprintfx(0x83, 52, 23, "Modification Time: %1$s\n", time_text(r->modificationTime).c_str());
    list_lines("            Users: %1$ld\n", 24, r->users, false);
    list_lines("           Groups: %1$ld\n", 25, r->groups, false);
    list_lines("            Nodes: %1$ld\n", 26, r->reserved_nodes, true);
    list_lines("        Job Steps: %1$ld\n", 27, r->bound_steps, false);
    // The fields from here on have a meaning just on a cluster with torus support, so the listing
    // stops here on others.
    if (!torus) return;
    dprintfx(0x83, 52, 32, "       VX C-nodes: %1$ld\n", static_cast<long>(r->vxCnodes));
    dprintfx(0x83, 52, 33, "    VX Connection: %1$s\n", connection_name(r->vxConnection));
    dprintfx(0x83, 52, 34, "         VX Shape: %1$s\n", shape_text(r).c_str());
    list_lines("           VX BPs: %1$1d\n", 35, r->vxBasePartitions, false);
    dprintfx(0x83, 52, 44, "     VX Partition: %1$s\n", r->vxPartitionName.chars());
}

// Builds one line of fields separated by "!", for programs to split. Each list is preceded by its
// size: users a and b give "2!a,b", and no users give "0!" followed by an empty field, so the
// number of fields stays the same. The order is part of the format, and REMOVE_ON_IDLE comes
// before SHARED here, the reverse of the long listing.
void raw_line(Reservation* r) {
    const int minutes = r->duration / 60;
    std::string out = std::string(r->reservation_id.chars()) + "!" + time_text(r->creationTime) + "!" +
                      r->owner.chars() + "!" + r->group.chars() + "!" + time_text(r->startTime) + "!" +
                      std::to_string(minutes) + "!" + time_text(r->startTime + 60 * minutes) + "!" +
                      (r->mode & Reservation::MODE_REMOVE_ON_IDLE ? "yes" : "no") + "!" +
                      (r->mode & Reservation::MODE_SHARED ? "yes" : "no") + "!" + long_state(r->state) + "!" +
                      r->lastModifiedBy.chars() + "!" + time_text(r->modificationTime) + "!" +
                      std::to_string(r->users.size()) + "!" + joined(r->users, false) + "!" +
                      std::to_string(r->groups.size()) + "!" + joined(r->groups, false) + "!" +
                      std::to_string(r->reserved_nodes.size()) + "!" + joined(r->reserved_nodes, true) + "!" +
                      std::to_string(r->bound_steps.size()) + "!" + joined(r->bound_steps, false);
    // The torus fields go at the end, so the fields before them keep their positions on every
    // cluster.
    if (torus)
        out += "!" + std::to_string(r->vxCnodes) + "!" + connection_name(r->vxConnection) + "!" +
               (r->vxCnodes > 0 ? shape_text(r) : std::string()) + "!" +
               std::to_string(r->vxBasePartitions.size()) + "!" + joined(r->vxBasePartitions, false) + "!" +
               r->vxPartitionName.chars();
    dprintfx(0x83, 14, 403, "%1$s\n", out.c_str());
}

// Works in two passes: all rows are made first, because under -W the column widths depend on their
// texts, and then the heading, the rule and the rows are printed.
void table(const std::vector<Reservation*>& rs) {
    struct Col {
        const char* head;
        size_t width;
        bool right;
    };
    // The cells of each row below must follow this order, since a cell is matched to its column by
    // index alone.
    std::vector<Col> cols = {{"ID", 24, false},      {"Owner", 10, false},   {"ST", 2, false},
                             {"Start Time", 11, false}, {"Duration", 8, true}, {"#Nodes", 6, true}};
    if (torus) cols.push_back({"#VX C-nodes", 11, true});
    std::vector<std::vector<std::string>> rows;
    for (Reservation* r : rs) {
        rows.push_back({cut(r->reservation_id.chars(), wide ? 0 : 24), r->owner.chars(), short_state(r->state),
                        start_cell(r->startTime), std::to_string(r->duration / 60),
                        std::to_string(r->reserved_nodes.size())});
        // Matches the extra column added above under the same condition; without it the printing
        // loop would index past the end of the row.
        if (torus) rows.back().push_back(std::to_string(r->vxCnodes));
        if (wide) {
            // Widths only grow, from 24 for the ID and 10 for the owner, so short texts leave the
            // table as it is without -W. The other columns keep their fixed widths.
            cols[0].width = std::max(cols[0].width, rows.back()[0].size());
            cols[1].width = std::max(cols[1].width, rows.back()[1].size());
        }
    }
    // Cuts the text to the column, then pads it to exactly that width. In the 8-wide Duration
    // column "90" gets six spaces before it. The test before the subtraction matters because sizes
    // are unsigned.
    auto cell = [](const std::string& text, const Col& c, bool right) {
        std::string t = cut(text, c.width);
        const std::string pad(c.width > t.size() ? c.width - t.size() : 0, ' ');
        return right ? pad + t : t + pad;
    };
    std::string head, sep;
    for (size_t i = 0; i < cols.size(); ++i) {
        // Keeps a column at least as wide as its heading, which cell would otherwise cut. This
        // must come before the first use of the width in the same pass.
        cols[i].width = std::max(cols[i].width, std::strlen(cols[i].head));
        head += (i ? " " : "") + cell(cols[i].head, cols[i], false);
        sep += (i ? " " : "") + std::string(cols[i].width, '-');
    }
    line(head);
    line(sep);
    for (const auto& row : rows) {
        std::string text;
        for (size_t i = 0; i < cols.size(); ++i) text += (i ? " " : "") + cell(row[i], cols[i], cols[i].right);
        line(text);
    }
}

// An option of a list given no words: u g h R B by slot.
// A list option whose words gave no name.
[[noreturn]] void bad_list(int slot) {
    // The order follows the slots set in read_option: u, g, h, R. Slot 4, for -B, takes the other
    // branch below.
    static const NameList kinds[] = {NameList::users, NameList::groups, NameList::hosts, NameList::reservations};
    name_list_errors(slot >= 0 && slot < 4 ? kinds[slot] : NameList::base_partitions);
    std::exit(1);
}

// Used both for a missing time and for one that cannot be parsed. read_option goes on to read the
// first word after the missing-time check, so it relies on usage(1) not returning.
void bad_time() {
    dprintfx(0x83, 43, 1,
             "%1$s: 2512-846 Time is not specified or the time format is not valid. The time should be specified "
             "using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
             MyName);
    usage(1);
}

// What the command line asks.
struct QresOptions {
    // A null entry means the option was not given; query_of picks the kind of query from that. The
    // word lists belong to this struct until main frees them after the query.
    char** lists[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};  // u g h R B
    // Kept apart from the values, so that a time of 0 is not taken for an option left out.
    bool begin_given = false, end_given = false;
    int32_t begin = 0, end = 0;
};

// One option with its words (the list is the walk's, freed here or by it).
void read_option(char c, char**& list, QresOptions& o) {
    switch (c) {
        case 'l':
        case 'r':
            query_mode = c == 'l' ? Listing::long_form : Listing::raw;
            break;
        case 's': short_hosts = true; break;
        case 'W': wide = true; break;
        case 'b':
        case 'e': {
            if (!list || !list[0]) bad_time();
            // A time is one word (HH:MM) or two (date, then HH:MM). The list ends with a null, so
            // the third entry may be read only when the second is there.
            if (list[1] && list[2]) usage(1);
            std::string text = list[0];
            if (list[1]) text += std::string(" ") + list[1];
            // The words were copied into text first, because freeing the list ends their life.
            QwGetOpt::freelist(&list);
            int32_t t = 0;
            if (!reservation_time_of(text.c_str(), t)) bad_time();
            (c == 'b' ? o.begin : o.end) = t;
            (c == 'b' ? o.begin_given : o.end_given) = true;
            break;
        }
        default: {
            // This numbering is shared with QresOptions, bad_list and query_of; change them
            // together.
            const int slot = c == 'u' ? 0 : c == 'g' ? 1 : c == 'h' ? 2 : c == 'R' ? 3 : c == 'B' ? 4 : -1;
            if (slot < 0) usage(1);
            // GetStrings2 is given the address of a copy, so that list still points at the start
            // of the words when it is freed below.
            char** cursor = list;
            int count = 0;
            char** got = GetStrings2(&cursor, &count);
            QwGetOpt::freelist(&list);
            if (count < 1) {
                free_words(got);
                bad_list(slot);
            }
            // A slot filled a second time drops its earlier words: the last list given for an
            // option is the one that counts.
            free_words(o.lists[slot]);
            o.lists[slot] = got;
        }
    }
}

// -B and -h name the machines two ways: one of them.
const Refusal kMachinesTwice{1, 31,
                             "%1$s: 2512-039 The -B option is not compatible with any of the following options: "
                             "-h.\n"};

void read_options(int argc, char** argv, QresOptions& o) {
    // A list option without its words: its message and the usage.
    const Refusal no_users{14, 317,
                           "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"};
    const Refusal no_groups{43, 3,
                            "%1$s: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n"};
    const Refusal no_hosts{14, 316,
                           "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"};
    const Refusal no_reservations{43, 3,
                                  "%1$s: 2512-848 No reservationlist was specified. A reservationlist is required "
                                  "with the -R option.\n"};
    const Refusal no_partitions{45, 3,
                                "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is "
                                "required with the -B option.\n"};
    // -l and -r name each other, as do -B and -h, so the conflict is found in either order. -b and
    // -e carry no refusal of their own for missing words; read_option answers that case through
    // bad_time.
    OptionTable table({{'l', OptionArg::none, {{"r"}}},
                       {'r', OptionArg::none, {{"l"}}},
                       {'s'},
                       {'u', OptionArg::list, {}, no_users},
                       {'g', OptionArg::list, {}, no_groups},
                       {'h', OptionArg::list, {{"B", kMachinesTwice}}, no_hosts},
                       {'b', OptionArg::list},
                       {'e', OptionArg::list},
                       {'R', OptionArg::list, {}, no_reservations},
                       {'B', OptionArg::list, {{"h", kMachinesTwice}}, no_partitions},
                       {'W'}},
                      &usage);
    table.walk(argc, argv, [&](OptionHit& hit) { read_option(hit.letter, hit.list, o); });
    // Tested after the walk, when all options are known, so the position of -R among them does not
    // matter.
    if (o.lists[3] && (o.lists[0] || o.lists[1] || o.lists[2] || o.lists[4] || o.begin_given || o.end_given)) {
        dprintfx(0x83, 1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                 MyName, "-R", "-u, -g, -h, -B, -b, -e");
        usage(1);
    }
}

// The query of the lists named.
QueryParms* query_of(char** const* lists) {
    // The reference taken here under the tag "qwqres" is the caller's to release; main does so
    // with the same tag once the query is over.
    QueryParms* q = new QueryParms(0);
    q->get_ref("qwqres");
    if (lists[4]) {
        q->flags = QueryParms::QUERY_VX_BASE_PARTITION;
        copy_words(q->basePartitionList, lists[4]);
    } else if (lists[3]) {
        // "5", "host.5" and "host.5.r" all name host.5.r.
        if (formFullRids(lists[3]) < 0) {
            // formFullRids runs before copy_words so that the query gets the completed IDs. A
            // failure ends the command before anything is asked of the central manager.
            dprintfx(0x83, 43, 25,
                     "%1$s: 2512-870 Encountered one or more errors while processing the list of reservation IDs.\n",
                     MyName);
            std::exit(1);
        }
        q->flags = QueryParms::QUERY_RESERVATION_ID;
        copy_words(q->reservationList, lists[3]);
    } else {
        // User, group and host flags are or-ed together, so these three options can be combined in
        // one query, while -B and -R above each set the flags alone. With no list at all the flags
        // stay 0 and become QUERY_ALL below.
        if (lists[0]) q->flags |= QueryParms::QUERY_USER, copy_words(q->userList, lists[0]);
        if (lists[1]) q->flags |= QueryParms::QUERY_GROUP, copy_words(q->groupList, lists[1]);
        // "all" goes to the central manager as a word: the reservations
        // that use any machine.
        if (lists[2]) q->flags |= QueryParms::QUERY_HOST, copy_words(q->hostList, lists[2]);
        if (!q->flags) q->flags = QueryParms::QUERY_ALL;
    }
    return q;
}

// The reservations that overlap the -b/-e window, in the listing asked for.
void print_reservations(const std::vector<Reservation*>& got, const QresOptions& o) {
    const bool begin_given = o.begin_given, end_given = o.end_given;
    const int32_t begin = o.begin, end = o.end;
    std::vector<Reservation*> shown;
    for (Reservation* r : got) {
        // Uses the same whole minutes as the listings, in 64 bits so that a late start plus a long
        // duration cannot overflow. A reservation from 1000 lasting 630 seconds ends at 1600.
        // Touching the window is not overlapping: it is left out for a begin of 1600 or an end of
        // 1000, and shown for a begin of 1599 or an end of 1001.
        const long long ends = static_cast<long long>(r->startTime) + 60LL * (r->duration / 60);
        if (begin_given && ends <= begin) continue;
        if (end_given && r->startTime >= end) continue;
        shown.push_back(r);
    }
    // Also reached when the query found reservations but the window left none. It is a normal
    // result, and main still returns 0.
    if (shown.empty()) {
        dprintfx(0x83, 52, 29, "%1$s: There is currently no reservation status to report.\n", MyName);
    } else if (query_mode == Listing::long_form) {
        for (Reservation* r : shown) long_listing(r);
    } else if (query_mode == Listing::raw) {
        for (Reservation* r : shown) raw_line(r);
    } else {
        table(shown);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwqres", 0);
    if (!reservation_command_start(frame, argc, argv, {&usage, &extended_usage})) return 1;
    // Read before printing, since all three listings test it. With no cluster configured the torus
    // fields stay hidden.
    torus = QwConfig::this_cluster && QwConfig::this_cluster->vx_enabled;
    QresOptions o;
    read_options(argc, argv, o);
    QueryParms* q = query_of(o.lists);
    std::vector<Reservation*> got;
    const int rc = qw_query_reservations(q, got, nullptr);
    q->rel_ref("qwqres");
    for (char** l : o.lists) free_words(l);
    if (rc < 0) {
        dprintfx(0x83, 14, 33, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 MyName, "Qwrt_negotiator", "the central manager");
        // The vector may hold reservations even when the query failed, so they are released on
        // this path too, under the same tag as after a successful listing.
        for (Reservation* r : got) r->rel_ref("qw_query_reservations");
        return 1;
    }
    print_reservations(got, o);
    for (Reservation* r : got) r->rel_ref("qw_query_reservations");
    std::fflush(stdout);
    return 0;
}
