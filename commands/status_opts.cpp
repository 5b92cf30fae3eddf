// qwstatus's options: the usage texts, the options table (with the
// exclusions between the listing options), and the reading of the command
// line.
#include <cstdlib>

#include "cmd/CmdLine.h"
#include "cmd/Multicluster.h"
#include "cmd/OptionTable.h"
#include "cmd/QwApi.h"
#include "config/Stanzas.h"
#include "log/Debug.h"
#include "status.h"

namespace qwstatus {

#include "tables/status.inc"

void usage(int code) {
    dprintfx(0x83, 15, 104, kUsage, MyName);
    if (code > 0) std::exit(code);
}

void extended_usage() {
    dprintfx(0x83, 15, 105, kHelp, MyName);
    std::exit(0);
}

namespace {

// A listing option given after one it excludes: 2512-039 with the options
// it cannot stand beside, and the usage.
Exclusion refused_after(const char* letters, const char* printed) {
    return {letters, Refusal{1, 31,
                             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: "
                             "%3$s.\n",
                             RefusalArgs::option_text, printed}};
}

std::vector<OptionRow> options_table() {
    return {
        {'D'},
        {'l', OptionArg::none, {refused_after("BCFMPRfr", "-B, -C, -F, -M, -P, -R, -f, -r")}},
        {'a', OptionArg::none, {refused_after("BCFMPRbflr", "-B, -C, -F, -M, -P, -R, -b, -f, -r")}},
        {'R', OptionArg::none, {refused_after("BCFMPabflr", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r")}},
        {'M', OptionArg::none, {refused_after("BCFPabflr", "-B, -C, -F, -P, -a, -b, -f, -l, -r")}},
        {'F', OptionArg::none, {refused_after("BCMPRabflr", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r")}},
        {'r', OptionArg::fields, {refused_after("BCFMPRbfl", "-B, -C, -F, -M, -P, -R, -b, -f, -l")}},
        {'f', OptionArg::fields, {refused_after("BCFMPRablr", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r")}},
        {'h', OptionArg::list, {refused_after("bBP", "-b, -B, -P")}},
        {'X', OptionArg::list},
        {'C', OptionArg::none, {refused_after("BFMPRbfl", "-B, -F, -M, -P, -R, -b, -f, -l")}},
        {'b', OptionArg::none, {refused_after("BCFMPRaflr", "-B, -C, -F, -M, -P, -R, -a, -f, -l, -r")}},
        {'B', OptionArg::list, {refused_after("CFMPRabfhlr", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r")}},
        {'P', OptionArg::list, {refused_after("BCFMRabfhlr", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r")}},
        {'W'},
        {'@', OptionArg::list},
    };
}

// -b, -B base_partition_list or -P partition_list.
void read_torus(char c, char** list, StatusOptions& o) {
    if (c != 'b' && !list) {
        const bool base = c == 'B';
        dprintfx(0x83, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                 MyName, base ? "base partition list" : "partition list",
                 base ? "A base partition list" : "A partition list", base ? "-B" : "-P");
        usage(1);
    }
    o.torus = true;
    o.torus_flags = c == 'b' ? QueryParms::QUERY_ALL : c == 'B' ? 0x4000 : 0x8000;
    o.torus_words.clear();
    for (char** w = list; c != 'b' && w && *w; ++w) o.torus_words.emplace_back(*w);
}

// -f or -r category_list.  A list that does not begin with a category word
// is refused here; GetUserFormatList reports the words it refuses.
void read_categories(char c, char** cursor, StatusOptions& o) {
    const bool first_is_category = cursor && *cursor && (*cursor)[0] == '%';
    if (!first_is_category)
        dprintfx(0x83, 15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                 MyName);
    if (!first_is_category || GetUserFormatList(&cursor, o.format_bits, &o.format_count) != 0 || o.format_count < 1)
        usage(1);
    o.mode = c == 'f' ? Mode::f_format : Mode::r_format;
}

// The listing a letter alone asks for.
bool mode_letter(char c, Mode& mode) {
    switch (c) {
        case 'l': mode = Mode::long_form; return true;
        case 'F': mode = Mode::floating; return true;
        case 'a': mode = Mode::adapters; return true;
        case 'R': mode = Mode::resources; return true;
        case 'M': mode = Mode::mcms; return true;
        case 'C': return true;
        default: return false;
    }
}

// One option (or the bare host words, '@') with its list.
void read_option(char c, char** list, QwCluster* cluster, bool& bare_hosts, const OptionTable& table,
                 StatusOptions& o) {
    char** cursor = list;
    switch (c) {
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'h':
            free_words(o.hosts);
            o.hosts = GetHosts(&cursor, 1);
            break;
        case '@':
            if (table.given('h')) break;
            if (bare_hosts) usage(1);
            bare_hosts = true;
            o.hosts = GetHosts(&cursor, 1);
            break;
        case 'X':
            if (list) GetClusters(&cursor, cluster, o.clusters);
            if (!cluster || !cluster->multicluster()) {
                dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                std::exit(0);
            }
            break;
        case 'b':
        case 'B':
        case 'P': read_torus(c, list, o); break;
        case 'f':
        case 'r': read_categories(c, cursor, o); break;
        default:
            if (!mode_letter(c, o.mode)) usage(1);
    }
}

}  // namespace

void read_options(int argc, char** argv, QwCluster* cluster, StatusOptions& o) {
    OptionTable table(options_table(), &usage);
    bool bare_hosts = false;
    table.walk(argc, argv, [&](OptionHit& hit) { read_option(hit.letter, hit.list, cluster, bare_hosts, table, o); });
    for (int c = 0; c < 128; ++c) o.given[c] = table.given(static_cast<char>(c));
    if (o.hosts && !o.hosts[0]) {
        free_words(o.hosts);
        o.hosts = nullptr;
    }
}

}  // namespace qwstatus
