// qwmodify: changes one attribute of one queued job step (its consumable
// CPUs or memory, wall-clock limits, class, account number, system
// priority, preemptability, resources or torus requirements) through the
// central manager.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd/CmdFrame.h"
#include "cmd/CmdLine.h"
#include "cmd/JobControl.h"
#include "expr/Expr.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "record/Context.h"
#include "submit/Submit.h"

namespace {

// The environment keeps a pointer into it.
std::string clusterName;

void usage(int code) {
    struct Piece {
        int set, num;
        const char* text;
    } const pieces[] = {
        {1, 41, "Usage: %1$s"}, {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"},
        {1, 49, " -v"}, {1, 47, " |"}, {1, 42, " ["}, {1, 64, " -q"}, {1, 43, " ]"}, {1, 42, " ["},
        {38, 30, " -X cluster_name"}, {1, 43, " ]"}, {1, 44, " {"}, {38, 14, " -c consumable_cpus"}, {1, 47, " |"},
        {38, 15, " -m consumable_real_memory"}, {1, 47, " |"}, {38, 20, " -W wclimit_add_min"}, {1, 47, " |"},
        {38, 21, " -C job_class"}, {1, 47, " |"}, {38, 22, " -a account_no"}, {1, 47, " |"},
        {38, 28, " -s q_sysprio"}, {1, 47, " |"}, {38, 26, " -p {preempt|nopreempt}"}, {1, 47, " |"},
        {38, 32, " -k keyword=value"}, {1, 45, " }"}, {1, 68, " jobstep"}, {1, 45, " }"},
    };
    for (const Piece& p : pieces) dprintfx(0x83, p.set, p.num, p.text, MyName);
    dprintfx(3, "\n");
    if (code >= 0) {
        std::fflush(stdout);
        std::exit(code);
    }
}

void extended_usage() {
    usage(-1);
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 60, "Options:");
    dprintfx(3, "\n\n");
    struct Row {
        int set, num;
        const char* title;
        int tset, tnum;
        const char* text;
    } const rows[] = {
        {1, 62, " -?  Provides a short usage message.", 0, 0, nullptr},
        {1, 61, " -H  Provides extended help information.", 0, 0, nullptr},
        {1, 114, " -v  Outputs the name of the command, release number, service level, service level date, and "
                 "operating system used to build the command.",
         0, 0, nullptr},
        {1, 65, " -q  Specifies quiet mode: print no messages other than error messages.", 0, 0, nullptr},
        {38, 30, " -X cluster_name", 38, 31, "     Sends the request to the named cluster.\n\n"},
        {38, 14, " -c consumable_cpus", 38, 17,
         "     The number of ConsumableCpus each task of the step asks for: an integer of 0 or more.\n\n"},
        {38, 15, " -m consumable_real_memory", 38, 18,
         "     The ConsumableMemory each task of the step asks for: an integer above 0, in megabytes.\n\n"},
        {38, 20, " -W wclimit_add_min", 38, 23,
         "     Minutes added to both the hard and the soft wall-clock limit of a running step: an integer\n"
         "     above 0.\n\n"},
        {38, 21, " -C job_class", 38, 24, "     The class the step is to be in.\n\n"},
        {38, 22, " -a account_no", 38, 25, "     The account number of the step.\n\n"},
        {38, 28, " -s q_sysprio", 38, 29,
         "     A fixed system priority for the step (the backfill scheduler only).\n\n"},
        {38, 26, " -p preempt|nopreempt", 38, 27,
         "     Whether the step may be preempted (the backfill scheduler only).\n\n"},
        {38, 32, " -k keyword=value ..", 38, 33,
         "     One change by keyword: account_no, vx_connection, vx_partition, vx_rotate, vx_shape,\n"
         "     vx_size, vx_requirements, class, consumableCpus, consumableMemory, node_resources,\n"
         "     preemptable, resources, sysprio and wallclock (written wclimit_add).\n\n"},
    };
    for (const Row& r : rows) {
        dprintfx(0x83, r.set, r.num, r.title);
        dprintfx(3, "\n\n");
        if (r.text) dprintfx(0x83, r.tset, r.tnum, r.text);
    }
    dprintfx(0x83, 38, 19, "     jobstep\n     The step to change, host.jobid.stepid.\n");
    std::fflush(stdout);
    std::exit(0);
}

void not_sent() {
    dprintfx(0x83, 1, 72, "%1$s: request has not been sent to Queuewright.\n", MyName);
    std::fflush(stdout);
    std::exit(1);
}

void invalid(const char* value, const char* name) {
    dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName,
             value, name);
    not_sent();
}

bool IsStringOfDigits(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The decimal value of a word, held to the 32-bit range; 0 for a word that
// is not a number.
int32_t atoix(const char* s) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s ? s : "", &end, 10);
    if (end == s) return 0;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(v);
}

// The 32-bit value of a word; error 1 when it is not a number or does not
// fit.
int32_t atoi32x(const char* s, int* error) {
    *error = 0;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s ? s : "", &end, 10);
    if (!s || end == s || *end || errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        *error = 1;
        return 0;
    }
    return static_cast<int32_t>(v);
}

int64_t atoi64(const char* s) {
    errno = 0;
    const long long v = std::strtoll(s ? s : "", nullptr, 10);
    return errno == ERANGE ? LLONG_MAX : v;
}

// "keyword=value": both parts, white space around them dropped; false when
// the word has no "=" or an empty keyword.
bool get_keyword_value_pair(const char* word, std::string& key, std::string& value) {
    const char* eq = std::strchr(word, '=');
    if (!eq) return false;
    auto trim = [](std::string t) {
        const auto a = t.find_first_not_of(" \t");
        const auto b = t.find_last_not_of(" \t");
        return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    key = trim(std::string(word, eq));
    value = trim(std::string(eq + 1));
    return !key.empty();
}

// The number of dimensions of "XxYxZ" (each a number above 0); -1 when
// the text is not of that form.
int parseDimension(const char* text) {
    int n = 0;
    const char* p = text;
    while (p && *p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v <= 0) return -1;
        ++n;
        p = end;
        if (*p == 'x' || *p == 'X') {
            ++p;
            if (!*p) return -1;
        } else if (*p) {
            return -1;
        }
    }
    return n;
}

// A record that answers Memory = 0, for the check of a torus requirement.
class MemoryZero : public Context {
public:
    using Context::fetch;
    Element* fetch(const char* name) override {
        return name && strcasecmp(name, "Memory") == 0 ? Element::allocate_int64(0) : nullptr;
    }
    const char* type_name() const override { return "MemoryZero"; }
};

// The torus requirement mentions Memory and is a truth value over it.
bool requirement_ok(const char* v) {
    bool mentions = false;
    for (const char* p = v; *p && !mentions; ++p) mentions = strncasecmp(p, "Memory", 6) == 0;
    if (!mentions) return false;
    char buffer[1024];
    const int n = std::snprintf(buffer, sizeof buffer, "DUMMY = %s", v);
    if (n < 0 || n >= static_cast<int>(sizeof buffer)) return false;
    EXPR* e = scan(buffer);
    if (!e) return false;
    MemoryZero memory;
    memory.get_ref(nullptr);
    int truth = 0;
    const int rc = evaluate_bool(e, truth, &memory);
    free_expr(e);
    return rc == 1;
}

bool case_blind(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qwmodify", 0);
    frame.check_characters(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) usage(0);

    bool quiet = false;
    int count = 0;
    QW_MODIFY_ENTRY entry{0, nullptr};
    int32_t int_value = 0;
    int64_t long_value = 0;
    std::string text_value;
    auto count_one = [&](char letter) {
        if (++count > 1) {
            dprintfx(0x83, 1, 31,
                     "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
                     MyName, letter, "-x, -c, -m, -W, -C, -a, -s, -p");
            usage(1);
        }
    };
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1) {
        switch (c) {
            case 'q': quiet = true; break;
            case 'v':
                print_version_line(MyName);
                std::fflush(stdout);
                return 0;
            case 'H': extended_usage(); break;
            case 'c':
                count_one('c');
                if (!IsStringOfDigits(optarg)) invalid(optarg, "ConsumableCpus");
                int_value = atoix(optarg);
                entry = {QW_MODIFY_CONSUMABLE_CPUS, &int_value};
                break;
            case 'm':
                count_one('m');
                if (!IsStringOfDigits(optarg)) invalid(optarg, "ConsumableMemory");
                long_value = atoi64(optarg);
                entry = {QW_MODIFY_CONSUMABLE_MEMORY, &long_value};
                break;
            case 'W':
                count_one('W');
                int_value = atoix(optarg);
                entry = {QW_MODIFY_WCLIMIT_ADD_MIN, &int_value};
                break;
            case 'C':
                count_one('C');
                text_value = optarg;
                entry = {QW_MODIFY_JOB_CLASS, nullptr};
                break;
            case 'a':
                count_one('a');
                text_value = optarg;
                entry = {QW_MODIFY_ACCOUNT_NO, nullptr};
                break;
            case 's': {
                count_one('s');
                int err = 0;
                int_value = atoi32x(optarg, &err);
                const char* digits = optarg[0] == '-' ? optarg + 1 : optarg;
                if (err == 1 || !IsStringOfDigits(digits)) invalid(optarg, "q_sysprio");
                entry = {QW_MODIFY_SYSPRIO, &int_value};
                break;
            }
            case 'p':
                count_one('p');
                if (strcasecmp(optarg, "preempt") == 0)
                    int_value = 1;
                else if (strcasecmp(optarg, "nopreempt") == 0)
                    int_value = 0;
                else
                    invalid(optarg, "Preemptable");
                entry = {QW_MODIFY_PREEMPTABLE, &int_value};
                break;
            case 'X':
                if (std::strcmp(optarg, "all") == 0 || std::strcmp(optarg, "any") == 0) {
                    dprintfx(0x83, 1, 131,
                             "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                             MyName, optarg);
                    usage(1);
                }
                clusterName = std::string("QW_CLUSTER_LIST=") + optarg;
                putenv(const_cast<char*>(clusterName.c_str()));
                break;
            case 'k': {
                count_one('k');
                std::string key, value;
                if (!get_keyword_value_pair(optarg, key, value)) {
                    dprintfx(0x83, 1, 140, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, optarg);
                    usage(1);
                }
                const char* v = value.c_str();
                text_value = value;
                if (case_blind(key, "consumableCpus")) {
                    if (!IsStringOfDigits(v)) invalid(v, key.c_str());
                    int_value = atoix(v);
                    entry = {QW_MODIFY_CONSUMABLE_CPUS, &int_value};
                } else if (case_blind(key, "consumableMemory")) {
                    if (!IsStringOfDigits(v)) invalid(v, key.c_str());
                    long_value = static_cast<int64_t>(atoix(v));
                    entry = {QW_MODIFY_CONSUMABLE_MEMORY, &long_value};
                } else if (case_blind(key, "wclimit_add")) {
                    if (!IsStringOfDigits(v)) invalid(v, key.c_str());
                    int_value = atoix(v);
                    entry = {QW_MODIFY_WCLIMIT_ADD_MIN, &int_value};
                } else if (case_blind(key, "class")) {
                    entry = {QW_MODIFY_JOB_CLASS, nullptr};
                } else if (case_blind(key, "account_no")) {
                    entry = {QW_MODIFY_ACCOUNT_NO, nullptr};
                } else if (case_blind(key, "preemptable")) {
                    if (strcasecmp(v, "yes") == 0)
                        int_value = 1;
                    else if (strcasecmp(v, "no") == 0)
                        int_value = 0;
                    else
                        invalid(v, key.c_str());
                    entry = {QW_MODIFY_PREEMPTABLE, &int_value};
                } else if (case_blind(key, "sysprio")) {
                    int err = 0;
                    int_value = atoi32x(v, &err);
                    const char* d = v;
                    while (*d == ' ' || *d == '\t') ++d;
                    if (*d == '+' || *d == '-') ++d;
                    if (err == 1 || !IsStringOfDigits(d)) invalid(v, key.c_str());
                    entry = {QW_MODIFY_SYSPRIO, &int_value};
                } else if (case_blind(key, "vx_size")) {
                    if (!IsStringOfDigits(v)) invalid(v, key.c_str());
                    int_value = atoix(v);
                    entry = {QW_MODIFY_VX_SIZE, &int_value};
                } else if (case_blind(key, "vx_shape")) {
                    if (parseDimension(v) != 3) invalid(v, key.c_str());
                    entry = {QW_MODIFY_VX_SHAPE, nullptr};
                } else if (case_blind(key, "vx_connection")) {
                    if (strcasecmp(v, "torus") == 0)
                        int_value = 1;
                    else if (strcasecmp(v, "mesh") == 0)
                        int_value = 0;
                    else if (strcasecmp(v, "prefer_torus") == 0)
                        int_value = 3;
                    else
                        invalid(v, key.c_str());
                    entry = {QW_MODIFY_VX_CONNECTION, &int_value};
                } else if (case_blind(key, "vx_partition")) {
                    entry = {QW_MODIFY_VX_PARTITION, nullptr};
                } else if (case_blind(key, "vx_rotate")) {
                    if (strcasecmp(v, "true") == 0)
                        int_value = 1;
                    else if (strcasecmp(v, "false") == 0)
                        int_value = 0;
                    else
                        invalid(v, key.c_str());
                    entry = {QW_MODIFY_VX_ROTATE, &int_value};
                } else if (case_blind(key, "vx_requirements")) {
                    if (!requirement_ok(v)) invalid(v, key.c_str());
                    entry = {QW_MODIFY_VX_REQUIREMENTS, nullptr};
                } else if (key == "resources") {
                    entry = {QW_MODIFY_RESOURCES, nullptr};
                } else if (key == "node_resources") {
                    entry = {QW_MODIFY_NODE_RESOURCES, nullptr};
                } else {
                    dprintfx(0x83, 1, 140, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, optarg);
                    not_sent();
                }
                break;
            }
            default: usage(1);
        }
    }
    if (argc - optind != 1 || count == 0) usage(1);
    if (modify_kind_has_text(entry.op)) entry.value = const_cast<char*>(text_value.c_str());
    char* step = argv[optind];
    QW_MODIFY_ENTRY* entries[2] = {&entry, nullptr};
    char* steps[2] = {step, nullptr};
    QwError* error = nullptr;
    const int rc = qw_modify(QW_API_VERSION, &error, entries, steps);
    putenv(const_cast<char*>("QW_CLUSTER_LIST="));
    if (rc != 0) {
        qw_error(&error, 1);
        not_sent();
    }
    if (!quiet) dprintfx(0x83, 1, 71, "%1$s: request has been sent to Queuewright.\n", MyName);
    std::fflush(stdout);
    return 0;
}
