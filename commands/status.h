// qwstatus's parts: the options (status_opts.cpp), the listings
// (status_print.cpp) and the query of each cluster pass (status.cpp).
#pragma once

#include <string>
#include <vector>

#include "cmd/CmdLine.h"
#include "cmd/QwApi.h"

class QwCluster;
class QwMachine;

namespace qwstatus {

// The listing the options ask for.
enum class Mode {
    standard,   // the machine table and its summary
    long_form,  // -l
    f_format,   // -f: the chosen categories in columns
    r_format,   // -r: the chosen categories raw
    adapters,   // -a
    resources,  // -R: consumable resources
    mcms,       // -M
    floating,   // -F: the cluster's floating resources
};

// The long, adapter and resource listings mark the resources the
// scheduler does not schedule by.
inline bool marks_scheduled_resources(Mode m) {
    return m == Mode::long_form || m == Mode::adapters || m == Mode::resources;
}

struct StatusOptions {
    Mode mode = Mode::standard;
    int format_bits[32] = {};
    int format_count = 0;
    bool given[128] = {};  // the letters met
    bool torus = false;    // -b, -B or -P
    int32_t torus_flags = 0;
    std::vector<std::string> torus_words;
    char** hosts = nullptr;  // null when none was named
    SimpleVector<string> clusters{0, 5};
};

// ---- options ----
void usage(int code);
void extended_usage();
// Reads the command line into o; a bad or refused option ends the program.
void read_options(int argc, char** argv, QwCluster* cluster, StatusOptions& o);

// ---- listings ----
extern int Cmd_Debug;
extern int W_option;
extern std::vector<std::string> schedule_by_resources_list;
extern bool schedule_by_resources_read;

void init_default_disp_recs();
int GetUserFormatList(char*** cursor, int* bits, int* count);
// -C.
void ProcessClusterInfo(char** hosts);
// -F.
void ProcessClusterResourceInfo(const ClusterSummary& cluster);
// The listing of the answer's machines (first, then the query's next
// ones; count of them) that o.mode asks for.
void print_machines(QwQueryMachines* query, QwMachine* first, int count, const StatusOptions& o,
                    const std::string& central_manager, const std::string& active_cm, QwCluster* cluster);

}  // namespace qwstatus
