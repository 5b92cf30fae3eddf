/*
 * Builds a Job and its steps from the text of a job command file, and reads such a file from disk.
 * The text is read, its environment directives that copy variables are expanded, and then it is
 * parsed; the parser refuses copy items that were not expanded. For each directive line the parser
 * looks up a row of the keyword table, whose function checks the value and stores it in a Draft. A
 * queue line makes a Step from the Draft, which is kept, so most values carry over to the
 * following steps.
 */
#include "submit/JobCommandFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/QwConfig.h"
#include "config/Stanzas.h"
#include "expr/Expr.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "model/RSet.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "util/QwString.h"

namespace {

// A pair as one limit keyword gives it. apply_limit fills both halves, so an entry in
// Draft::limits has a soft value even when the statement names a hard one alone.
struct Limit {
    long long hard = QW_LIMIT_NOT_SPECIFIED;
    long long soft = QW_LIMIT_NOT_SPECIFIED;
};

// What the keywords seen so far say about the next step.
struct Draft {
    // The initial values from here on are the real defaults; the texts in the keyword table only
    // describe them, so a changed default has to be changed in both places. One Draft serves the
    // whole file.
    std::string executable, arguments;
    std::string input = "/dev/null", output = "/dev/null", error = "/dev/null";
    std::string initialdir;
    std::string job_class = "No_Class", group = "No_Group", account, comment, shell = "/bin/sh";
    std::string step_name, dependency, requirements, preferences, notify_user, task_geometry;
    std::string ckpt_dir, ckpt_file;
    int mode = 0, node_usage = 0, hold = StepVars::NO_HOLD, notification = StepVars::NOTIFY_NEVER;
    // node_min stays at or below node_max: the functions of node, min_processors and
    // max_processors keep that order between them. A total_tasks of 0 means that none was given.
    int user_priority = 50, node_min = 1, node_max = 1, tasks_per_node = 1, total_tasks = 0;
    // blocking_kind is 0 for no blocking, 1 for unlimited and 2 for a count, and only the last
    // gives blocking a meaning.
    int checkpoint = StepVars::CHECKPOINT_NO, restart = 1, blocking_kind = 0, blocking = 0;
    // startdate is in seconds since 1970, 0 for none; image_size is in units of 1024 bytes.
    long long startdate = 0, image_size = 0;
    // Keyed by limit code. A code that is absent was not given, and set_limit then leaves the
    // step's own value alone.
    std::map<int, Limit> limits;
    // Items of the form NAME=value. A later environment statement replaces the whole list and does
    // not add to it.
    std::vector<std::string> environment;
    // Names with amounts after the unit has been applied, so 512 mb is held as 536870912.
    std::vector<std::pair<std::string, long long>> resources;
    // What each machine of the step needs once, beside its tasks' needs.
    std::vector<std::pair<std::string, long long>> node_resources;
    // One adapter requirement per protocol, in the order first given.
    std::vector<AdapterReq> networks;
    // The torus request: size in c-nodes, shape in base partitions, or a
    // partition by name; its wiring (MESH 0, TORUS 1, PREFER_TORUS 3), node
    // mode (CO 0, VN 1), whether the shape may be turned, and the torus
    // requirements.  torus_line: the line of the first torus keyword since
    // the last queue line (0: none).
    int vx_size = 0, vx_x = 0, vx_y = 0, vx_z = 0, vx_connection = 0, vx_node_mode = 0, vx_rotate = 1;
    std::string vx_partition, vx_requirements;
    int torus_line = 0;
    // MPICH: a parallel step (mode 1) marked so.
    bool mpich = false;
    // Checkpointing and restart beside checkpoint and restart.
    bool restart_from_ckpt = false, restart_on_same_nodes = false;
    std::string ckpt_execute_dir;
    // The master virtual address of a parallel checkpointing step: such a
    // step runs under the checkpoint-grid technology.
    std::string ckpt_vip;
    // The job's coscheduled steps start together.
    bool coschedule = false;
    // large_page: 0 N, 1 Y, 2 M; smt: 0 no, 1 yes, 2 as_is.
    int large_page = 0, smt = 2;
    bool bulkxfer = false, env_copy_master = false;
    // The processor set: its kind (RSetSupportType), a user-defined set's
    // name, and the multi-chip-module options (McmReq codes).
    int rset_type = RSET_NONE;
    std::string rset_name;
    int mcm_mem = McmReq::MCM_NOT_GIVEN, mcm_sni = McmReq::MCM_NOT_GIVEN, mcm_alloc = McmReq::MCM_NOT_GIVEN;
    // Kept with the step for whoever reads them: number, parallel_path.
    int number = 0;
    std::string parallel_path;
    // The job's: the clusters it asks for and the files copied to and from
    // the cluster that runs it, each statement one entry.
    std::string cluster_list;
    // These two grow with each statement, unlike the other fields, where a later statement
    // replaces the value.
    std::vector<std::string> cluster_input_files, cluster_output_files;
};

using Apply = bool (*)(Draft&, const std::string&, const JobCommandFileOptions&, std::string&);

// Ties a keyword's description to the function that checks and stores its value. apply is null for
// job_name and queue, which the parser handles itself before it would call it.
struct Row {
    JobCommandKeyword kw;
    Apply apply;
};

std::string lower(std::string s) {
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF, and char may be signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Pieces are trimmed and empty ones kept, so "a,,b" gives three pieces and an empty text gives one
// empty piece. The result therefore has at least one element, and callers use parts[0] without a
// test.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(trim(cur));
    return out;
}

// A decimal number without sign, at most 0x7fffffffffff.
bool number(const std::string& s, long long& out) {
    // With at most 15 digits the value stays below 10^15, so the sum below cannot overflow.
    // Leading zeros count as digits too.
    if (s.empty() || s.size() > 15) return false;
    long long v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// The names in the list must be in lower case, since only the value is lowered before the
// comparison. On no match out is left alone, which lets callers pass a field of the draft
// directly.
bool choice(const std::string& v, std::initializer_list<std::pair<const char*, int>> names, int& out) {
    const std::string l = lower(v);
    for (const auto& n : names)
        if (l == n.first) {
            out = n.second;
            return true;
        }
    return false;
}

// Returns false so that a check can store its message and fail in one return statement.
bool bad(std::string& why, const std::string& text) {
    why = text;
    return false;
}

// "[[hh:]mm:]ss" or a count of seconds.
bool seconds(const std::string& v, long long& out) {
    // The parts are folded from the left in base 60: "1:30:05" goes 1, then 90, then 5405 seconds.
    // The parts are not held below 60, so "0:90" is 90 seconds.
    const std::vector<std::string> parts = split(v, ':');
    if (parts.size() > 3) return false;
    long long total = 0;
    for (const std::string& p : parts) {
        long long n = 0;
        // An empty part, as in "1::5", fails here, because number refuses an empty text.
        if (!number(p, n)) return false;
        total = total * 60 + n;
        // Tested in each round, so total is small enough for the next multiplication by 60 and the
        // result fits 31 bits.
        if (total > 0x7fffffffLL) return false;
    }
    out = total;
    return true;
}

// A count with an optional unit (b, kb, mb, gb, tb; binary multiples),
// in bytes.
bool bytes(const std::string& v, long long& out) {
    // After the loop i is the end of the leading digits; what follows, trimmed and lowered, is the
    // unit. "512 MB" gives the number 512 and the unit "mb".
    std::size_t i = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    long long n = 0;
    if (!number(v.substr(0, i), n)) return false;
    const std::string unit = lower(trim(v.substr(i)));
    int shift = 0;
    if (unit.empty() || unit == "b") shift = 0;
    else if (unit == "kb" || unit == "k") shift = 10;
    else if (unit == "mb" || unit == "m") shift = 20;
    else if (unit == "gb" || unit == "g") shift = 30;
    else if (unit == "tb" || unit == "t") shift = 40;
    else return false;
    // Tested before the shift, since afterwards the lost bits could not be seen. For gb the
    // largest number is 0x7fffffffffffffff >> 30.
    if (n > (0x7fffffffffffffffLL >> shift)) return false;
    out = n << shift;
    return true;
}

// Chooses the reader of a limit's value: seconds for Time, bytes for Size and number for Count.
enum class LimitKind { Time, Size, Count };

bool limit_value(const std::string& v, LimitKind kind, long long& out) {
    // Looked for before the kinds, since none of their readers knows the word. Time has its own
    // constant for it; sizes and counts take the largest 64-bit value.
    if (lower(v) == "unlimited") {
        out = kind == LimitKind::Time ? QW_WALL_CLOCK_UNLIMITED : 0x7fffffffffffffffLL;
        return true;
    }
    switch (kind) {
    case LimitKind::Time: return seconds(v, out);
    case LimitKind::Size: return bytes(v, out);
    case LimitKind::Count: return number(v, out);
    }
    return false;
}

// The code and kind are template arguments, so that each limit's row in the table can hold a plain
// function pointer of the Apply type.
template <int Code, LimitKind Kind>
bool apply_limit(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    const std::vector<std::string> parts = split(v, ',');
    if (parts.size() > 2) return bad(why, "a limit is hard[,soft]");
    Limit l;
    if (!limit_value(parts[0], Kind, l.hard)) return bad(why, "\"" + parts[0] + "\" is not a limit");
    // A hard limit alone sets the soft one too: "10:00" gives 600 and 600, "10:00,5:00" gives 600
    // and 300.
    l.soft = l.hard;
    if (parts.size() == 2 && !limit_value(parts[1], Kind, l.soft))
        return bad(why, "\"" + parts[1] + "\" is not a limit");
    // Unlimited is a large number for sizes and counts, so "1gb,unlimited" is refused here as
    // well.
    if (l.soft > l.hard) return bad(why, "the soft limit is above the hard limit");
    // Stored only after both halves have passed, as one entry that replaces an earlier one for the
    // same code.
    d.limits[Code] = l;
    return true;
}

// The target field is a template argument, which gives each text keyword its own function for the
// table. An empty value is accepted and so clears a text carried over from an earlier step.
template <std::string Draft::*M>
bool apply_text(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string&) {
    d.*M = v;
    return true;
}

template <std::string Draft::*M>
bool apply_path(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // Only emptiness is tested; whether the path exists is not looked at here.
    if (v.empty()) return bad(why, "a file name is needed");
    d.*M = v;
    return true;
}

// A name: printable, no blanks, at most 255 characters.
template <std::string Draft::*M>
bool apply_name(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (v.empty() || v.size() > 255) return bad(why, "a name of 1 to 255 characters is needed");
    // A dot is printable, so isgraph alone would let it pass; it is refused by its own test.
    for (char c : v)
        if (!std::isgraph(static_cast<unsigned char>(c)) || c == '.')
            return bad(why, "\"" + v + "\" is not a name (no blanks or dots)");
    d.*M = v;
    return true;
}

template <std::string Draft::*M>
bool apply_expression(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // The expression is parsed only to find faults while the line number is at hand. The tree is
    // freed at once and the text is what the step receives.
    std::string fault;
    EXPR* e = scan_value(v, fault);
    if (!e) return bad(why, "\"" + v + "\" is not a valid expression (" + fault + ")");
    free_expr(e);
    d.*M = v;
    return true;
}

bool apply_job_type(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // 5 is used only inside this function: MPICH is stored as mode 1 with the mpich mark.
    int kind = 0;
    if (!choice(v, {{"serial", 0}, {"parallel", 1}, {"vexmesh", 4}, {"mpich", 5}}, kind))
        return bad(why, "\"" + v + "\" is not a valid job type option (serial, parallel, vexmesh or MPICH)");
    // An MPICH step is a parallel step marked as one.
    d.mpich = kind == 5;
    // Both fields are written each time, so a later step with another job_type loses the mpich
    // mark of the earlier one.
    d.mode = kind == 5 ? 1 : kind;
    return true;
}

bool apply_node_usage(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"shared", 0}, {"not_shared", 3}, {"slice_not_shared", 4}}, d.node_usage))
        return bad(why, "node_usage is shared, not_shared or slice_not_shared");
    return true;
}

bool apply_hold(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // There is no word for no hold, so a hold given for one step stays in force for the following
    // steps until another of the three replaces it.
    if (!choice(v, {{"user", StepVars::USER_HOLD}, {"system", StepVars::SYSTEM_HOLD},
                    {"usersys", StepVars::USERSYS_HOLD}},
                d.hold))
        return bad(why, "hold is user, system or usersys");
    return true;
}

bool apply_notification(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"always", StepVars::NOTIFY_ALWAYS}, {"error", StepVars::NOTIFY_ERROR},
                    {"start", StepVars::NOTIFY_START}, {"never", StepVars::NOTIFY_NEVER},
                    {"complete", StepVars::NOTIFY_COMPLETE}},
                d.notification))
        return bad(why, "notification is always, error, start, never or complete");
    return true;
}

bool apply_checkpoint(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"no", StepVars::CHECKPOINT_NO}, {"yes", StepVars::CHECKPOINT_YES},
                    {"interval", StepVars::CHECKPOINT_INTERVAL}},
                d.checkpoint))
        return bad(why, "checkpoint is yes, no or interval");
    return true;
}

bool apply_ckpt_vip(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    in_addr a{};
    // inet_pton with AF_INET takes four decimal numbers with dots and nothing else, so host names
    // and shortened addresses are refused. The parsed address is dropped and the text kept.
    if (v.empty() || ::inet_pton(AF_INET, v.c_str(), &a) != 1)
        return bad(why, "\"" + v + "\" is not an IPv4 address (four numbers from 0 to 255 with dots between)");
    d.ckpt_vip = v;
    return true;
}

bool apply_restart(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"yes", 1}, {"no", 0}}, d.restart)) return bad(why, "restart is yes or no");
    return true;
}

bool apply_user_priority(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    long long n = 0;
    // number takes no sign, so only the upper end needs a test.
    if (!number(v, n) || n > 100) return bad(why, "user_priority is a number from 0 to 100");
    d.user_priority = static_cast<int>(n);
    return true;
}

// For counts held in an int: the upper bound keeps the cast from cutting the number. out is
// written only on success.
bool positive_count(const std::string& v, int& out) {
    long long n = 0;
    if (!number(v, n) || n < 1 || n > 0x7fffffff) return false;
    out = static_cast<int>(n);
    return true;
}

bool apply_node(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    const std::vector<std::string> parts = split(v, ',');
    int lo = 0, hi = 0;
    // lo and hi are local, so the draft still holds its old pair if the second number turns out to
    // be bad.
    if (parts.size() > 2 || !positive_count(parts[0], lo)) return bad(why, "node is min[,max], counts from 1");
    // A single number is both the least and the most: "4" asks for exactly 4 machines, "2,4" for 2
    // to 4.
    hi = lo;
    if (parts.size() == 2 && !positive_count(parts[1], hi)) return bad(why, "node is min[,max], counts from 1");
    if (hi < lo) return bad(why, "the most nodes are fewer than the least");
    d.node_min = lo;
    d.node_max = hi;
    return true;
}

// min_processors and max_processors: the least and the most machines one
// at a time (node gives both).  A least above the most raises the most.
bool apply_min_processors(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    int n = 0;
    if (!positive_count(v, n))
        return bad(why, "Minimum number of nodes, " + v + ", is not valid (a count from 1)");
    d.node_min = n;
    // With the default pair 1,1 a least of 3 gives 3,3; a max_processors of 8 then gives 3,8. The
    // reverse order gives the same result.
    if (d.node_max < n) d.node_max = n;
    return true;
}

bool apply_max_processors(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    int n = 0;
    if (!positive_count(v, n))
        return bad(why, "Maximum number of nodes, " + v + ", is not valid (a count from 1)");
    // The least may come from an earlier step, as the draft carries it over; a smaller most is
    // refused here rather than lowering it.
    if (n < d.node_min)
        return bad(why, "the most nodes (" + v + ") are fewer than the least (" + std::to_string(d.node_min) + ")");
    d.node_max = n;
    return true;
}

bool apply_tasks_per_node(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!positive_count(v, d.tasks_per_node)) return bad(why, "tasks_per_node is a count from 1");
    // The draft already holds the count when this fails. That does no harm, since a failed
    // statement ends the parse and the draft with it.
    if (d.tasks_per_node > QW_MOST_TASKS_ON_A_MACHINE)
        return bad(why, "a machine runs at most " + std::to_string(QW_MOST_TASKS_ON_A_MACHINE) + " tasks of a step");
    return true;
}

bool apply_total_tasks(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // How many tasks this puts on one machine is tested only at the queue line, because the
    // machine counts may still follow.
    if (!positive_count(v, d.total_tasks)) return bad(why, "total_tasks is a count from 1");
    return true;
}

bool apply_blocking(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // The count is set back to 0 so that one from an earlier step does not stay beside the
    // unlimited kind.
    if (lower(v) == "unlimited") {
        d.blocking_kind = 1;
        d.blocking = 0;
        return true;
    }
    int n = 0;
    if (!positive_count(v, n)) return bad(why, "blocking is unlimited or a count from 1");
    d.blocking_kind = 2;
    d.blocking = n;
    return true;
}

bool apply_image_size(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    long long b = 0;
    if (!bytes(v, b)) return bad(why, "image_size is a size (e.g. 512 mb)");
    // Rounded up to whole units of 1024 bytes: 1 and 1024 bytes both give 1, 1025 bytes give 2.
    d.image_size = (b + 1023) / 1024;
    return true;
}

// "YYYY-MM-DD HH:MM[:SS]" or "MM/DD/YYYY HH:MM[:SS]", local time.
bool apply_startdate(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    std::tm tm{};
    int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
    // Receives the first character after a complete date. It stays 0 when the text ends there, and
    // a nonzero value makes the test below refuse the date.
    char tail = 0;
    // The form with seconds is tried first and yields 6 fields, or 7 with trailing text. For
    // "2030-01-02 10:20" it stops at 5; the second form then sets s back to 0 and has to yield
    // exactly 5.
    const bool iso = std::sscanf(v.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &da, &h, &mi, &s, &tail) >= 6 ||
                     (s = 0, std::sscanf(v.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &da, &h, &mi, &tail) == 5);
    // Tried only when the first notation did not match, and in the same two rounds. The month and
    // day come first here, so the arguments are in another order.
    const bool us = !iso && (std::sscanf(v.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%c", &mo, &da, &y, &h, &mi, &s, &tail) >= 6 ||
                             (s = 0, std::sscanf(v.c_str(), "%2d/%2d/%4d %2d:%2d%c", &mo, &da, &y, &h, &mi, &tail) == 5));
    if ((!iso && !us) || tail || mo < 1 || mo > 12 || da < 1 || da > 31 || h > 23 || mi > 59 || s > 59 || y < 1970 ||
        h < 0 || mi < 0 || s < 0)
        return bad(why, "startdate is YYYY-MM-DD HH:MM[:SS] or MM/DD/YYYY HH:MM[:SS]");
    // struct tm counts years from 1900 and months from 0: 2030-01 is stored as 130 and 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = da;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value leaves it to mktime to find out whether daylight saving time applies on
    // that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime turns 31 April into 1 May, so a changed day of the month shows a date that does not
    // exist. The upper bound lets build_step store the time in 32 bits.
    if (t < 0 || t > 0x7fffffff || tm.tm_mday != da) return bad(why, "startdate is not a date before 2038");
    d.startdate = t;
    return true;
}

// "NAME=value; NAME=value".
bool apply_environment(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // Collected aside, so that the draft's list is replaced only when each item has passed.
    std::vector<std::string> env;
    for (const std::string& item : split(v, ';')) {
        // Lets a list end in ';' and lets an empty statement clear the environment.
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        // Items such as COPY_ALL or $NAME have no '=' and fail here; expand_environment_statements
        // has to replace them before the text is parsed.
        if (eq == 0 || eq == std::string::npos) return bad(why, "\"" + item + "\" is not NAME=value");
        const std::string name = trim(item.substr(0, eq));
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || (i == 0 && std::isdigit(static_cast<unsigned char>(c))))
                return bad(why, "\"" + name + "\" is not a variable name");
        }
        // Split at the first '=', so a value may hold more of them: "A = b=c" becomes "A=b=c",
        // with the blanks around the first one gone.
        env.push_back(name + "=" + trim(item.substr(eq + 1)));
    }
    d.environment = env;
    return true;
}

// "Name(amount [unit]) Name(amount) ..."
bool parse_resources(const std::string& v, std::vector<std::pair<std::string, long long>>& out, std::string& why) {
    out.clear();
    std::size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
        // Reached with blanks after the last item, which are not the start of another.
        if (i >= v.size()) break;
        // Both are searched from the start of the item, so a ')' that comes before the '(' is
        // noticed by the comparison below.
        const std::size_t open = v.find('(', i), close = v.find(')', i);
        if (open == std::string::npos || close == std::string::npos || close < open)
            return bad(why, "resources are Name(amount) items");
        const std::string name = trim(v.substr(i, open - i));
        long long amount = 0;
        // A blank inside the name means that text without parentheses stands before the item, as
        // in "A B(1)".
        if (name.empty() || name.find_first_of(" \t") != std::string::npos)
            return bad(why, "resources are Name(amount) items");
        const std::string text = trim(v.substr(open + 1, close - open - 1));
        // Memory without a unit is in megabytes, as the machines count it.
        const bool memory = strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
                            strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0;
        const bool plain = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        // ConsumableMemory(512) is read as "512 mb" and gives 536870912, while ConsumableCpus(2)
        // stays 2. Memory with a unit keeps that unit.
        if (!bytes(memory && plain ? text + " mb" : text, amount))
            return bad(why, "\"" + text + "\" is not an amount of " + name);
        out.emplace_back(name, amount);
        // Continues right behind the ')', so blanks between the items are optional.
        i = close + 1;
    }
    return true;
}

// A resource may be asked for per task or per machine, not both.
bool one_way(const std::vector<std::pair<std::string, long long>>& tasks,
             const std::vector<std::pair<std::string, long long>>& node, std::string& why) {
    // Names are compared without regard to case, so ConsumableCpus and consumablecpus count as the
    // same resource.
    for (const auto& t : tasks)
        for (const auto& n : node)
            if (strcasecmp(t.first.c_str(), n.first.c_str()) == 0)
                return bad(why, "The consumable resource \"" + n.first +
                                    "\" is specified by both the \"resources\" and \"node_resources\" statements.");
    return true;
}

bool apply_resources(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    std::vector<std::pair<std::string, long long>> out;
    // Compared with the node_resources already in the draft, also those carried over from an
    // earlier step. Whichever of the two statements comes second is the one refused.
    if (!parse_resources(v, out, why) || !one_way(out, d.node_resources, why)) return false;
    d.resources = out;
    return true;
}

bool apply_node_resources(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    std::vector<std::pair<std::string, long long>> out;
    // The arguments keep their order, tasks first and node second, whichever statement is being
    // read.
    if (!parse_resources(v, out, why) || !one_way(d.resources, out, why)) return false;
    d.node_resources = out;
    return true;
}

// "{(0,1) (2,3)}": groups of task numbers, one group per machine, holding
// the numbers 0 to n-1 once each.  The groups in order; false with why.
bool geometry_groups(const std::string& v, std::vector<std::vector<int>>& groups, std::string& why) {
    groups.clear();
    std::string s;
    for (char c : v)
        if (!std::isspace(static_cast<unsigned char>(c))) s += c;
    if (s.empty()) return bad(why, "For Task Geometry, task ID(s) have to be specified.");
    if (s.front() != '{') return bad(why, "For Task Geometry, the expression must start with a \"{\".");
    const std::size_t close = s.find('}');
    if (close == std::string::npos) return bad(why, "For Task Geometry, the expression must end with a \"}\".");
    if (close + 1 != s.size()) return bad(why, "For Task Geometry, extra character(s) are found after \"}\".");
    // Starts behind the '{'; in each round i stands at the '(' that opens a group.
    std::size_t i = 1;
    std::size_t ids = 0;
    while (i < close) {
        if (s[i] != '(') return bad(why, "For Task Geometry, expected \"(\", but another character is encountered.");
        // Finds whichever of the three characters comes next, and which one it is tells a closed
        // group from a nested or an unclosed one.
        const std::size_t end = s.find_first_of("()}", i + 1);
        if (end == std::string::npos || s[end] == '}')
            return bad(why, "For Task Geometry, \"(\" is encountered without a corresponding \")\".");
        if (s[end] == '(') return bad(why, "For Task Geometry, left parenthesis cannot be nested.");
        std::vector<int> group;
        for (const std::string& id : split(s.substr(i + 1, end - i - 1), ',')) {
            // split gives an empty piece for "()" as well as for "(0,)", so both end here.
            if (id.empty())
                return bad(why, "For Task Geometry, the specification of task ID(s) within the parentheses is not valid.");
            long long n = 0;
            if (!number(id, n) || n > 0x7fffffff)
                return bad(why, "For Task Geometry, a task ID has to be an unsigned integer.");
            group.push_back(static_cast<int>(n));
        }
        ids += group.size();
        groups.push_back(std::move(group));
        // Moves behind the ')'. Anything but another '(' or the '}' is refused in the next round.
        i = end + 1;
    }
    if (groups.empty()) return bad(why, "For Task Geometry, task ID(s) have to be specified within parentheses.");
    // Each number below the count of numbers and none twice: 0 to n-1.
    std::vector<char> seen(ids, 0);
    // Used only for the range in the message below.
    long long largest = 0;
    for (const std::vector<int>& g : groups)
        for (int id : g) largest = std::max<long long>(largest, id);
    for (const std::vector<int>& g : groups)
        for (int id : g) {
            // With n numbers, each below n and none repeated, the numbers 0 to n-1 must all be
            // there. "{(0,1)(3)}" holds three numbers, and 3 is not below 3. This test comes first
            // because seen has only ids elements.
            if (static_cast<std::size_t>(id) >= ids)
                return bad(why, "For Task Geometry, the range of task IDs (0 - " + std::to_string(largest) +
                                    ") is not complete.");
            if (seen[static_cast<std::size_t>(id)]) return bad(why, "For Task Geometry, duplicate task IDs are specified.");
            seen[static_cast<std::size_t>(id)] = 1;
        }
    return true;
}

bool apply_task_geometry(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    std::vector<std::vector<int>> groups;
    // Checks the text only. The draft keeps it as written, and build_step runs geometry_groups
    // again to get the groups.
    if (!geometry_groups(v, groups, why)) return false;
    d.task_geometry = v;
    return true;
}

// Goes through an int because choice fills one; out changes only when the word is known.
bool yes_no(const std::string& v, bool& out) {
    int n = 0;
    if (!choice(v, {{"yes", 1}, {"no", 0}}, n)) return false;
    out = n != 0;
    return true;
}

bool apply_restart_from_ckpt(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!yes_no(v, d.restart_from_ckpt))
        return bad(why, "\"" + v + "\" is not a valid Start From Ckpt option (yes or no)");
    return true;
}

bool apply_restart_on_same_nodes(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!yes_no(v, d.restart_on_same_nodes))
        return bad(why, "\"" + v + "\" is not a valid Same Nodes option (yes or no)");
    return true;
}

bool apply_coschedule(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!yes_no(v, d.coschedule)) return bad(why, "\"" + v + "\" is not a valid coschedule option (yes or no)");
    return true;
}

bool apply_bulkxfer(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!yes_no(v, d.bulkxfer)) return bad(why, "\"" + v + "\" is not a valid Bulk Transfer option (yes or no)");
    return true;
}

bool apply_env_copy(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    int master = 0;
    // Read into an int first, as the draft's field is a bool and choice cannot write it.
    if (!choice(v, {{"all", 0}, {"master", 1}}, master))
        return bad(why, "\"" + v + "\" is not a valid Copy Environment option (all or master)");
    d.env_copy_master = master != 0;
    return true;
}

bool apply_large_page(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"y", 1}, {"yes", 1}, {"m", 2}, {"mandatory", 2}, {"n", 0}, {"no", 0}}, d.large_page))
        return bad(why, "Large Page, " + v + ", is not valid (Y, M or N)");
    return true;
}

bool apply_smt(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"no", 0}, {"yes", 1}, {"as_is", 2}}, d.smt))
        return bad(why, "\"" + v + "\" is not a valid smt option (yes, no or as_is)");
    return true;
}

// rset_mcm_affinity, rset_consumable_cpus (either case), or the name of a
// user-defined processor set.
bool apply_rset(Draft& d, const std::string& v, const JobCommandFileOptions& o, std::string& why) {
    const std::string l = lower(v);
    if (l == "rset_mcm_affinity" || l == "rset_consumable_cpus") {
        d.rset_type = l == "rset_mcm_affinity" ? RSET_MCM_AFFINITY : RSET_CONSUMABLE_CPUS;
        // Drops the name of a user-defined set that an earlier step may have left in the draft.
        d.rset_name.clear();
        return true;
    }
    // apply_name writes its field on success; the scratch draft takes that write, and d changes
    // only once the name has passed. Its message is replaced by one that lists the allowed words
    // too.
    Draft probe;
    if (!apply_name<&Draft::rset_name>(probe, v, o, why))
        return bad(why, "\"" + v + "\" is not rset_mcm_affinity, rset_consumable_cpus or the name of a processor set");
    d.rset_type = RSET_USER_DEFINED;
    // The value as written, not the lowered copy, since the case of a set's name is kept.
    d.rset_name = v;
    return true;
}

// Blank-separated options, at most one of each group: mcm_mem_req,
// mcm_mem_pref, mcm_mem_none; mcm_sni_req, mcm_sni_pref, mcm_sni_none;
// mcm_distribute, mcm_accumulate.
bool apply_mcm_affinity_options(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // group is the index into codes and given below, so the table may use 0 to 2 only, and a
    // further group needs larger arrays.
    static const struct {
        const char* name;
        int group, code;
    } options[] = {
        {"mcm_mem_req", 0, McmReq::MCM_MEM_REQ},       {"mcm_mem_pref", 0, McmReq::MCM_MEM_PREF},
        {"mcm_mem_none", 0, McmReq::MCM_MEM_NONE},     {"mcm_sni_req", 1, McmReq::MCM_SNI_REQ},
        {"mcm_sni_pref", 1, McmReq::MCM_SNI_PREF},     {"mcm_sni_none", 1, McmReq::MCM_SNI_NONE},
        {"mcm_distribute", 2, McmReq::MCM_DISTRIBUTE}, {"mcm_accumulate", 2, McmReq::MCM_ACCUMULATE},
    };
    // Starts from not given, so a statement replaces all three choices of an earlier one:
    // "mcm_mem_req mcm_distribute" leaves the sni choice not given.
    int codes[3] = {McmReq::MCM_NOT_GIVEN, McmReq::MCM_NOT_GIVEN, McmReq::MCM_NOT_GIVEN};
    // Keeps the word as the user wrote it, both to mark the group as taken and to name it in the
    // message.
    std::string given[3];
    std::istringstream words(v);
    bool any = false;
    for (std::string w; words >> w;) {
        const std::string l = lower(w);
        bool known = false;
        for (const auto& o : options) {
            if (l != o.name) continue;
            known = true;
            // A second word of the same group is refused even when it repeats the first.
            if (!given[o.group].empty())
                return bad(why, "The mcm affinity option " + w + " cannot be used with the option " + given[o.group]);
            given[o.group] = w;
            codes[o.group] = o.code;
        }
        if (!known) return bad(why, "\"" + w + "\" is not an mcm affinity option");
        any = true;
    }
    // Only an empty value gets here with no word seen.
    if (!any) return bad(why, "an mcm affinity option is needed");
    d.mcm_mem = codes[0];
    d.mcm_sni = codes[1];
    d.mcm_alloc = codes[2];
    return true;
}

// A blank-separated list of cluster names, or any.
bool apply_cluster_list(Draft& d, const std::string& v, const JobCommandFileOptions& o, std::string& why) {
    std::istringstream words(v);
    bool any = false;
    for (std::string w; words >> w;) {
        Draft probe;
        // The scratch draft is there only so that apply_name has somewhere to write; its field
        // plays no part. Each word is checked as a name, and the word any passes as one.
        if (!apply_name<&Draft::rset_name>(probe, w, o, why)) return bad(why, "\"" + w + "\" is not a cluster name");
        any = true;
    }
    if (!any) return bad(why, "a cluster name or any is needed");
    // Stored whole with its blanks and not as separate words.
    d.cluster_list = v;
    return true;
}

// "local_file, remote_file" (or the two separated by blanks); each
// statement adds one pair.
template <std::vector<std::string> Draft::*M>
bool apply_cluster_file(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    std::string text = v;
    // A comma and a blank both separate the two paths, so neither can be part of a path. "a, b"
    // and "a b" are both stored as "a b".
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream words(text);
    std::vector<std::string> paths;
    for (std::string w; words >> w;) paths.push_back(w);
    if (paths.size() != 2) return bad(why, "a local file and a remote file are needed");
    (d.*M).push_back(paths[0] + " " + paths[1]);
    return true;
}

bool apply_number(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    long long n = 0;
    if (!number(v, n) || n > 0x7fffffff) return bad(why, "number is a count from 0");
    d.number = static_cast<int>(n);
    return true;
}

// The torus keywords.  Which of size, shape and partition the step uses,
// when it gives more than one, is the central manager's choice.
bool apply_vx_size(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!positive_count(v, d.vx_size)) return bad(why, "vx_size is a count of c-nodes from 1");
    return true;
}

// "XxYxZ": base partitions along each axis, each from 1.
bool apply_vx_shape(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    // Lowered first so that "2X1X4" reads like "2x1x4", which gives the sides 2, 1 and 4.
    const std::vector<std::string> sides = split(lower(v), 'x');
    int side[3] = {0, 0, 0};
    // Tested before the loop, which indexes three sides.
    if (sides.size() != 3) return bad(why, "vx_shape is XxYxZ, base partitions along each axis");
    for (int i = 0; i < 3; ++i)
        if (!positive_count(sides[static_cast<std::size_t>(i)], side[i]) || side[i] > 0xffff)
            return bad(why, "vx_shape is XxYxZ, base partitions along each axis");
    // The sides are at least 1 once set, so a vx_x of 0 means that no shape was given; the queue
    // line relies on that.
    d.vx_x = side[0];
    d.vx_y = side[1];
    d.vx_z = side[2];
    return true;
}

bool apply_vx_connection(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"mesh", 0}, {"torus", 1}, {"prefer_torus", 3}}, d.vx_connection))
        return bad(why, "vx_connection is torus, mesh or prefer_torus");
    return true;
}

bool apply_vx_node_mode(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"co", 0}, {"vn", 1}}, d.vx_node_mode)) return bad(why, "vx_node_mode is CO or VN");
    return true;
}

bool apply_vx_rotate(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    if (!choice(v, {{"true", 1}, {"false", 0}}, d.vx_rotate)) return bad(why, "vx_rotate is true or false");
    return true;
}

// "network.PROTOCOL = name[, option ...]": the adapter or network type the
// protocol uses, then in any order shared or not_shared, ip or us, low,
// average or high, instances=N, rcxtblocks=N.  A second statement for the protocol
// replaces the first.
template <const char* Protocol>
bool apply_network(Draft& d, const std::string& v, const JobCommandFileOptions&, std::string& why) {
    const std::vector<std::string> parts = split(v, ',');
    // Options that are not named keep the defaults of a new AdapterReq; nothing is taken over from
    // an earlier statement.
    AdapterReq r;
    r.comm = string(Protocol);
    // parts[0] exists even for an empty value, so the missing name shows as an empty piece here.
    if (parts[0].empty() || parts[0].size() > 255 || parts[0].find_first_of(" \t") != std::string::npos)
        return bad(why, "an adapter name or network type is needed first");
    r.name = string(parts[0].c_str());
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // Only the options are lowered; the adapter name above keeps its case.
        const std::string o = lower(parts[i]);
        long long n = 0;
        // A later option of the same kind overrides an earlier one: "ip, us" gives US. instances
        // has to be at least 1, while rcxtblocks may be 0.
        if (o == "shared") r.sharing = AdapterReq::SHARED;
        else if (o == "not_shared") r.sharing = AdapterReq::NOT_SHARED;
        else if (o == "ip") r.subsystem = AdapterReq::IP;
        else if (o == "us") r.subsystem = AdapterReq::US;
        else if (o == "low") r.comm_level = AdapterReq::LOW;
        else if (o == "average") r.comm_level = AdapterReq::AVERAGE;
        else if (o == "high") r.comm_level = AdapterReq::HIGH;
        else if (o.compare(0, 9, "instances") == 0 && o.find('=') != std::string::npos &&
                 number(trim(o.substr(o.find('=') + 1)), n) && n >= 1 && n <= 0x7fffffff)
            r.instances = static_cast<int32_t>(n);
        else if (o.compare(0, 10, "rcxtblocks") == 0 && trim(o.substr(10, o.find('=') - 10)).empty() &&
                 o.find('=') != std::string::npos && number(trim(o.substr(o.find('=') + 1)), n) && n >= 0 &&
                 n <= 0x7fffffff)
            r.rcxt_blocks = static_cast<int32_t>(n);
        else
            return bad(why, "\"" + parts[i] +
                                "\" is not shared, not_shared, ip, us, low, average, high, instances=N or "
                                "rcxtblocks=N");
    }
    for (AdapterReq& earlier : d.networks)
        if (earlier.comm == r.comm) {
            // Replaced where it stands, so the protocol keeps its place in the order first given.
            earlier = r;
            return true;
        }
    d.networks.push_back(r);
    return true;
}

// Named arrays because a string literal cannot be a template argument, and apply_network takes the
// protocol as one.
constexpr char kMpi[] = "MPI";
constexpr char kRdmx[] = "RDMX";
constexpr char kMpiRdmx[] = "MPI_RDMX";

// Short names that keep the limit rows of the table on a line.
constexpr LimitKind T = LimitKind::Time;
constexpr LimitKind S = LimitKind::Size;
constexpr LimitKind N = LimitKind::Count;

// Built on first use and constant from then on, so the row pointers that row_of keeps stay valid.
// Names must be in lower case, as the parser lowers a keyword before the lookup. The last member
// is true for step_name and dependency, but the parser clears these two by name; marking another
// row does not make its value start afresh.
const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {{"executable", "the job's script", "a program path", false}, &apply_text<&Draft::executable>},
        {{"arguments", "none", "the program's arguments", false}, &apply_text<&Draft::arguments>},
        {{"input", "/dev/null", "a file name", false}, &apply_path<&Draft::input>},
        {{"output", "/dev/null", "a file name", false}, &apply_path<&Draft::output>},
        {{"error", "/dev/null", "a file name", false}, &apply_path<&Draft::error>},
        {{"initialdir", "the directory qwsubmit ran in", "a directory", false}, &apply_path<&Draft::initialdir>},
        {{"shell", "/bin/sh", "a program path", false}, &apply_path<&Draft::shell>},
        {{"class", "No_Class", "a class name", false}, &apply_name<&Draft::job_class>},
        {{"group", "No_Group", "a group name", false}, &apply_name<&Draft::group>},
        {{"account_no", "none", "an account number", false}, &apply_text<&Draft::account>},
        {{"comment", "none", "any text", false}, &apply_text<&Draft::comment>},
        {{"job_name", "none", "a name (no blanks or dots); the last one given names the job", false}, nullptr},
        {{"step_name", "the step's number", "a name (no blanks or dots)", true}, &apply_name<&Draft::step_name>},
        {{"job_type", "serial", "serial, parallel, vexmesh, MPICH", false}, &apply_job_type},
        {{"node", "1", "min[,max]: the least and most machines", false}, &apply_node},
        {{"min_processors", "1", "a count from 1: the least machines (node's min)", false}, &apply_min_processors},
        {{"max_processors", "the least", "a count from 1: the most machines (node's max)", false},
         &apply_max_processors},
        {{"tasks_per_node", "1", "a count from 1", false}, &apply_tasks_per_node},
        {{"total_tasks", "not set", "a count from 1", false}, &apply_total_tasks},
        {{"blocking", "not set", "unlimited or a count from 1", false}, &apply_blocking},
        {{"task_geometry", "not set", "{(task,task,...) ...}, one group per machine", false},
         &apply_task_geometry},
        {{"node_usage", "shared", "shared, not_shared, slice_not_shared", false}, &apply_node_usage},
        {{"requirements", "none", "an expression over machine attributes", false},
         &apply_expression<&Draft::requirements>},
        {{"preferences", "none", "an expression over machine attributes", false},
         &apply_expression<&Draft::preferences>},
        {{"resources", "none", "Name(amount[ unit]) items, e.g. ConsumableCpus(2) ConsumableMemory(512 mb)", false},
         &apply_resources},
        {{"node_resources", "none", "Name(amount[ unit]) items each machine of the step needs once, e.g. "
                                    "ConsumableMemory(2 gb)",
          false},
         &apply_node_resources},
        {{"dependency", "none", "an expression over earlier steps' names and exit codes", true},
         &apply_expression<&Draft::dependency>},
        {{"network.mpi", "none", "adapter or network type[, shared|not_shared][, ip|us][, low|average|high][, instances=N]"
          "[, rcxtblocks=N]",
          false},
         &apply_network<kMpi>},
        {{"network.rdmx", "none", "as network.mpi", false}, &apply_network<kRdmx>},
        {{"network.mpi_rdmx", "none", "as network.mpi: one network for both protocols", false},
         &apply_network<kMpiRdmx>},
        {{"hold", "none", "user, system, usersys", false}, &apply_hold},
        {{"startdate", "none (at once)", "YYYY-MM-DD HH:MM[:SS] or MM/DD/YYYY HH:MM[:SS], local time", false},
         &apply_startdate},
        {{"user_priority", "50", "0 to 100", false}, &apply_user_priority},
        {{"environment", "none", "NAME=value, COPY_ALL, $NAME or !NAME items separated by ;", false}, &apply_environment},
        {{"env_copy", "all", "all, master: every machine's tasks get the environment, or the first machine's only",
          false},
         &apply_env_copy},
        {{"notification", "never", "always, error, start, never, complete", false}, &apply_notification},
        {{"notify_user", "the job's owner", "a mail address", false}, &apply_text<&Draft::notify_user>},
        {{"checkpoint", "no", "yes, no, interval", false}, &apply_checkpoint},
        {{"ckpt_dir", "the initial directory", "a directory", false}, &apply_path<&Draft::ckpt_dir>},
        {{"ckpt_file", "none", "a file name", false}, &apply_path<&Draft::ckpt_file>},
        {{"ckpt_execute_dir", "none", "a directory: where the checkpointable program lies", false},
         &apply_path<&Draft::ckpt_execute_dir>},
        {{"ckpt_vip", "none",
          "an IPv4 address: the master virtual address of a parallel step that checkpoints (checkpoint-grid)",
          false},
         &apply_ckpt_vip},
        {{"restart_from_ckpt", "no", "yes, no: start from the checkpoint in ckpt_dir/ckpt_file", false},
         &apply_restart_from_ckpt},
        {{"restart", "yes", "yes, no", false}, &apply_restart},
        {{"restart_on_same_nodes", "no", "yes, no: run again on the machines it ran on", false},
         &apply_restart_on_same_nodes},
        {{"coschedule", "no", "yes, no: the job's coscheduled steps start together", false}, &apply_coschedule},
        {{"image_size", "0", "a size (b, kb, mb, gb, tb)", false}, &apply_image_size},
        {{"large_page", "N", "Y (yes), M (mandatory), N (no)", false}, &apply_large_page},
        {{"bulkxfer", "no", "yes, no: bulk transfer over the step's adapters", false}, &apply_bulkxfer},
        {{"smt", "as_is", "yes, no, as_is: simultaneous multithreading on the step's machines", false}, &apply_smt},
        {{"rset", "none", "rset_mcm_affinity, rset_consumable_cpus or the name of a processor set", false},
         &apply_rset},
        {{"mcm_affinity_options", "none",
          "mcm_mem_req|mcm_mem_pref|mcm_mem_none, mcm_sni_req|mcm_sni_pref|mcm_sni_none, "
          "mcm_distribute|mcm_accumulate (with rset = rset_mcm_affinity)",
          false},
         &apply_mcm_affinity_options},
        {{"cluster_list", "none", "cluster names separated by blanks, or any", false}, &apply_cluster_list},
        {{"cluster_input_file", "none", "local_file, remote_file: copied to the cluster that runs the job", false},
         &apply_cluster_file<&Draft::cluster_input_files>},
        {{"cluster_output_file", "none", "local_file, remote_file: copied back from it", false},
         &apply_cluster_file<&Draft::cluster_output_files>},
        {{"number", "0", "a count from 0, kept with the step", false}, &apply_number},
        {{"parallel_path", "none", "a path, kept with the step", false}, &apply_text<&Draft::parallel_path>},
        {{"wall_clock_limit", "unlimited", "hard[,soft]: [[hh:]mm:]ss or unlimited", false},
         &apply_limit<QW_LIMIT_WALL_CLOCK, T>},
        {{"cpu_limit", "unlimited", "hard[,soft]: [[hh:]mm:]ss or unlimited", false}, &apply_limit<QW_LIMIT_CPU, T>},
        {{"job_cpu_limit", "unlimited", "hard[,soft]: [[hh:]mm:]ss or unlimited", false},
         &apply_limit<QW_LIMIT_JOB_CPU, T>},
        {{"ckpt_time_limit", "unlimited", "hard[,soft]: [[hh:]mm:]ss or unlimited", false},
         &apply_limit<QW_LIMIT_CKPT_TIME, T>},
        {{"core_limit", "unlimited", "hard[,soft]: a size or unlimited", false}, &apply_limit<QW_LIMIT_CORE, S>},
        {{"data_limit", "unlimited", "hard[,soft]: a size or unlimited", false}, &apply_limit<QW_LIMIT_DATA, S>},
        {{"file_limit", "unlimited", "hard[,soft]: a size or unlimited", false}, &apply_limit<QW_LIMIT_FILE, S>},
        {{"rss_limit", "unlimited", "hard[,soft]: a size or unlimited", false}, &apply_limit<QW_LIMIT_RSS, S>},
        {{"stack_limit", "unlimited", "hard[,soft]: a size or unlimited", false}, &apply_limit<QW_LIMIT_STACK, S>},
        {{"as_limit", "unlimited", "hard[,soft]: a size or unlimited", false}, &apply_limit<QW_LIMIT_AS, S>},
        {{"memlock_limit", "unlimited", "hard[,soft]: a size or unlimited", false},
         &apply_limit<QW_LIMIT_MEMLOCK, S>},
        {{"nproc_limit", "unlimited", "hard[,soft]: a count or unlimited", false}, &apply_limit<QW_LIMIT_NPROC, N>},
        {{"locks_limit", "unlimited", "hard[,soft]: a count or unlimited", false}, &apply_limit<QW_LIMIT_LOCKS, N>},
        {{"nofile_limit", "unlimited", "hard[,soft]: a count or unlimited", false},
         &apply_limit<QW_LIMIT_NOFILE, N>},
        {{"vx_size", "none", "c-nodes, a count from 1 (job_type = vexmesh)", false}, &apply_vx_size},
        {{"vx_shape", "none", "XxYxZ: base partitions along each axis (job_type = vexmesh)", false}, &apply_vx_shape},
        {{"vx_partition", "none", "the name of a partition of the torus machine (job_type = vexmesh)", false},
         &apply_name<&Draft::vx_partition>},
        {{"vx_connection", "mesh", "torus, mesh, prefer_torus", false}, &apply_vx_connection},
        {{"vx_node_mode", "CO", "CO, VN", false}, &apply_vx_node_mode},
        {{"vx_rotate", "true", "true, false: whether vx_shape may be turned", false}, &apply_vx_rotate},
        {{"vx_requirements", "none", "an expression over the torus machine's attributes", false},
         &apply_expression<&Draft::vx_requirements>},
        {{"queue", "-", "no value: ends the step", false}, nullptr},
    };
    return table;
}

// The row of a keyword (lower case), null when no row names it; a name the
// table gave twice would take its last row.  Every directive line of every
// job command file is looked up here: the whole queue is parsed again each
// time a central manager asks for it.
const Row* row_of(const std::string& keyword) {
    // Made once, at the first lookup, and holds pointers into the table rather than copies of the
    // rows.
    static const std::unordered_map<std::string, const Row*> index = [] {
        std::unordered_map<std::string, const Row*> by_name;
        for (const Row& r : rows()) by_name[r.kw.name] = &r;
        return by_name;
    }();
    const auto it = index.find(keyword);
    return it == index.end() ? nullptr : it->second;
}

void set_limit(QwLimit& target, const Draft& d, int code) {
    // Looked up with find, because operator[] cannot be used on a const map and would add an empty
    // entry to another.
    auto it = d.limits.find(code);
    if (it == d.limits.end()) return;
    target.hard = it->second.hard;
    target.soft = it->second.soft;
}

// A limit of the step's class bounds the step's: a step that asks for none,
// or for more than the class allows, is given the class's.
void bound_limit(QwLimit& limit, int64_t class_hard, int64_t class_soft) {
    // A negative value counts as no limit on both sides. A class with a hard limit of 3600 and no
    // soft one turns a step's 7200,7200 into 3600,3600.
    const int64_t hard = class_hard;
    const int64_t soft = class_soft >= 0 ? class_soft : hard;
    if (hard >= 0 && (limit.hard < 0 || limit.hard > hard)) limit.hard = hard;
    if (soft >= 0 && (limit.soft < 0 || limit.soft > soft)) limit.soft = soft;
    // Lowering the hard limit can leave the soft one above it or unset; this puts soft back to at
    // most hard. A step's 7200,1800 under a class of 3600,3000 ends as 3600,1800.
    if (limit.hard >= 0 && (limit.soft < 0 || limit.soft > limit.hard)) limit.soft = limit.hard;
}

// The limits of the step's class (its stanza, else the "default" class
// stanza) bound the step's.  Without a configuration nothing changes.
void bound_by_class(StepVars& v, const std::string& job_class) {
    QwConfig* stanza = QwConfig::find_stanza(string(job_class.c_str()), QW_CLASS_STANZA);
    // Used only when the class has no stanza at all. A limit that the class's own stanza leaves
    // out is not looked up in the default one.
    if (!stanza) stanza = QwConfig::find_stanza(string("default"), QW_CLASS_STANZA);
    // dynamic_cast of a null pointer gives null, so the case without stanzas passes by here.
    if (const ClassStanza* c = dynamic_cast<ClassStanza*>(stanza)) {
        bound_limit(v.wallClockLimit, c->wall_clock_hard, c->wall_clock_soft);
        // The original limit is bounded in the same way, so that both wall clock values start out
        // equal.
        bound_limit(v.originalWallClockLimit, c->wall_clock_hard, c->wall_clock_soft);
        bound_limit(v.ckptTimeLimit, c->ckpt_time_hard, c->ckpt_time_soft);
        bound_limit(v.stepCpuLimit, c->job_cpu_hard, c->job_cpu_soft);
        bound_limit(v.cpuLimit, c->cpu_hard, c->cpu_soft);
        bound_limit(v.dataLimit, c->data_hard, c->data_soft);
        bound_limit(v.asLimit, c->as_hard, c->as_soft);
        bound_limit(v.nprocLimit, c->nproc_hard, c->nproc_soft);
        bound_limit(v.memlockLimit, c->memlock_hard, c->memlock_soft);
        bound_limit(v.locksLimit, c->locks_hard, c->locks_soft);
        bound_limit(v.nofileLimit, c->nofile_hard, c->nofile_soft);
        bound_limit(v.coreLimit, c->core_hard, c->core_soft);
        bound_limit(v.fileLimit, c->file_hard, c->file_soft);
        bound_limit(v.stackLimit, c->stack_hard, c->stack_soft);
        bound_limit(v.rssLimit, c->rss_hard, c->rss_soft);
    }
    // Gives the stanza back only after the last limit has been read through c.
    if (stanza) stanza->rel_ref("bound_by_class");
}

// The tasks each machine of a step of total_tasks runs at most: the tasks
// are shared out over the step's machines, so each of its least machines
// takes its share rounded up.  0 when the step gives no total (or gives it
// for a blocking factor or beside a task geometry, whose placement counts
// the tasks itself).
int64_t tasks_on_a_machine(const Draft& d) {
    if (d.total_tasks <= 0 || d.blocking_kind != 0 || !d.task_geometry.empty()) return 0;
    // Keeps the division below from dividing by zero.
    const int64_t machines = d.node_min > 0 ? d.node_min : 1;
    // Ten tasks over at least 3 machines give (10 + 2) / 3 = 4. The sum is made in 64 bits, as
    // both counts may be close to the largest int.
    return (static_cast<int64_t>(d.total_tasks) + machines - 1) / machines;
}

// Makes a new step from the draft and hands it to the caller, who must delete it or give it to a
// job. It reports no errors: the values were checked when their lines were read and at the queue
// line.
Step* build_step(const Draft& d, int index, const JobCommandFileOptions& o) {
    Step* step = new Step();
    step->number = index;
    // A step without a name is named by its number, counted from 0. It can therefore clash with a
    // step whose given name is that number, which the parser's check for equal names finds.
    step->name = string(d.step_name.empty() ? std::to_string(index).c_str() : d.step_name.c_str());
    step->state = Step::IDLE;
    step->mode = d.mode;
    step->nodeUsage = d.node_usage;
    step->prio = d.user_priority;
    step->dependency = string(d.dependency.c_str());
    if (!d.dependency.empty()) step->_flags |= 0x40000000;
    // A usersys hold matches this test and the next, and so sets both bits.
    if (d.hold == StepVars::USER_HOLD || d.hold == StepVars::USERSYS_HOLD) step->_flags |= 0x10;
    if (d.hold == StepVars::SYSTEM_HOLD || d.hold == StepVars::USERSYS_HOLD) step->_flags |= 0x8;
    // The extras are written only when there is something to put in or when they have been made
    // already.
    if (!d.task_geometry.empty() || step->extrasMade()) step->extras().taskGeometry = string(d.task_geometry.c_str());
    if (!d.networks.empty() || step->extrasMade()) step->extras().adapter_reqs = d.networks;
    if (d.bulkxfer) step->_flags |= 0x1000;
    // One of the four being set is enough, and then all five fields are written, so affinity
    // options without a processor set are kept as well.
    if (d.rset_type != RSET_NONE || d.mcm_mem != McmReq::MCM_NOT_GIVEN || d.mcm_sni != McmReq::MCM_NOT_GIVEN ||
        d.mcm_alloc != McmReq::MCM_NOT_GIVEN) {
        Step::Extras& x = step->extras();
        x.rsetType = d.rset_type;
        x.rsetName = string(d.rset_name.c_str());
        x.mcmMem = d.mcm_mem;
        x.mcmSni = d.mcm_sni;
        x.mcmAlloc = d.mcm_alloc;
    }

    StepVars* v = step->stepVars();
    v->jobClass = string(d.job_class.c_str());
    v->group = string(d.group.c_str());
    v->account = string(d.account.c_str());
    v->comment = string(d.comment.c_str());
    v->shell = string(d.shell.c_str());
    v->inputFile = string(d.input.c_str());
    v->outputFile = string(d.output.c_str());
    v->errorFile = string(d.error.c_str());
    // A relative initial directory is taken under the directory qwsubmit
    // ran in.
    std::string dir = d.initialdir.empty() ? o.initial_dir : d.initialdir;
    // An absolute directory, or a relative one with no submission directory to put before it, is
    // used as it was given.
    if (!d.initialdir.empty() && d.initialdir[0] != '/' && !o.initial_dir.empty()) {
        // "./run" under "/home/u/" becomes "/home/u/run": slashes at the end of base and each
        // leading "./" are dropped. A ".." is not resolved.
        std::string base = o.initial_dir;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        std::string rest = d.initialdir;
        while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
        // A lone "." means the base itself, and the base "/" is handled apart so that the result
        // does not begin with two slashes.
        dir = rest.empty() || rest == "." ? base : (base == "/" ? "/" + rest : base + "/" + rest);
    }
    v->initialDir = string(dir.c_str());
    v->hold = d.hold;
    v->notification = d.notification;
    v->notifyUser = string(d.notify_user.c_str());
    // Fits 32 bits, as apply_startdate refuses later times.
    v->startdate = static_cast<int32_t>(d.startdate);
    v->userPriority = d.user_priority;
    v->checkpoint = d.checkpoint;
    // The default is the directory worked out above, not the initialdir text. A relative ckpt_dir
    // is stored as given.
    v->ckptDir = string((d.ckpt_dir.empty() ? dir : d.ckpt_dir).c_str());
    v->ckptFile = string(d.ckpt_file.c_str());
    // Left alone when the keyword is missing, so the source is marked as the job only for a
    // directory that the job named.
    if (!d.ckpt_execute_dir.empty()) {
        v->ckptExecuteDir = string(d.ckpt_execute_dir.c_str());
        v->ckptExecDirSrc = StepVars::FROM_JOB;
    }
    // A parallel step that checkpoints and names its master virtual address
    // runs under the checkpoint-grid technology.
    const bool ckptgrid = !d.ckpt_vip.empty() && d.mode == 1 && d.checkpoint != StepVars::CHECKPOINT_NO;
    if (ckptgrid) step->ckpt().ckptVip = string(d.ckpt_vip.c_str());
    // Flags are cleared as well as set, so the result does not depend on what a new step's flags
    // start with.
    if (d.restart) v->flags |= StepVars::restart;
    else v->flags &= ~StepVars::restart;
    // One row per flag: whether the draft asks for it, and its bit. The mpich row tests the mode
    // again, so the mark counts for parallel steps only.
    struct {
        bool on;
        int32_t bit;
    } const bits[] = {{d.restart_from_ckpt, StepVars::restart_from_ckpt},
                      {d.restart_on_same_nodes, StepVars::restart_on_same_nodes},
                      {d.coschedule, StepVars::coschedule},
                      {d.mpich && d.mode == 1, StepVars::mpichJob},
                      {ckptgrid, StepVars::ckptgridJob},
                      {d.env_copy_master, StepVars::envCopyMaster}};
    for (const auto& b : bits) {
        if (b.on) v->flags |= b.bit;
        else v->flags &= ~b.bit;
    }
    v->largePage = d.large_page;
    v->smt = d.smt;
    v->extraNumber = d.number;
    v->extraText1 = string(d.parallel_path.c_str());
    v->imageSize = d.image_size;
    v->blockingKind = d.blocking_kind;
    v->blocking = d.blocking;
    v->taskCount = d.total_tasks;
    // Copied for torus steps only, because the draft may still hold torus values of an earlier
    // step.
    if (d.mode == 4) {
        v->vxSize = d.vx_size;
        v->vxShape.x = d.vx_x;
        v->vxShape.y = d.vx_y;
        v->vxShape.z = d.vx_z;
        v->vxPartition = string(d.vx_partition.c_str());
        v->vxConnection = d.vx_connection;
        v->vxNodeMode = d.vx_node_mode;
        v->vxRequirements = string(d.vx_requirements.c_str());
        if (d.vx_rotate) v->flags |= StepVars::vx_rotate;
        else v->flags &= ~StepVars::vx_rotate;
    }
    // A limit the file does not give keeps the value the new step starts with. These calls must
    // come before bound_by_class, since they overwrite the target and would undo the class's
    // bounds.
    set_limit(v->wallClockLimit, d, QW_LIMIT_WALL_CLOCK);
    set_limit(v->originalWallClockLimit, d, QW_LIMIT_WALL_CLOCK);
    set_limit(v->cpuLimit, d, QW_LIMIT_CPU);
    set_limit(v->stepCpuLimit, d, QW_LIMIT_JOB_CPU);
    set_limit(v->ckptTimeLimit, d, QW_LIMIT_CKPT_TIME);
    set_limit(v->coreLimit, d, QW_LIMIT_CORE);
    set_limit(v->dataLimit, d, QW_LIMIT_DATA);
    set_limit(v->fileLimit, d, QW_LIMIT_FILE);
    set_limit(v->rssLimit, d, QW_LIMIT_RSS);
    set_limit(v->stackLimit, d, QW_LIMIT_STACK);
    set_limit(v->asLimit, d, QW_LIMIT_AS);
    set_limit(v->memlockLimit, d, QW_LIMIT_MEMLOCK);
    set_limit(v->nprocLimit, d, QW_LIMIT_NPROC);
    set_limit(v->locksLimit, d, QW_LIMIT_LOCKS);
    set_limit(v->nofileLimit, d, QW_LIMIT_NOFILE);
    bound_by_class(*v, d.job_class);
    // With no items the step keeps the list it was made with.
    if (!d.environment.empty()) {
        // The whole list at once: growing by a few items at a time copies
        // the list again at every step.
        auto* env = new Vector<string>(static_cast<int>(d.environment.size()), 5);
        for (const std::string& e : d.environment) env->insert(string(e.c_str()));
        // The old list is deleted before its pointer is replaced, or it would be lost.
        delete v->envRef.envStrings;
        v->envRef.envStrings = env;
    }

    // One node of the node counts and tasks per node; with a task
    // geometry one node of one machine per group, as many tasks as the
    // group holds (the node counts, tasks per node and total tasks do not
    // apply then).
    std::vector<std::vector<int>> groups;
    // The geometry passed the same check when its line was read, so no message is expected here.
    std::string ignored;
    if (!d.task_geometry.empty() && geometry_groups(d.task_geometry, groups, ignored)) {
        // Takes back the values stored above from the draft, since the groups alone say how many
        // tasks there are.
        v->taskCount = 0;
        v->blockingKind = 0;
        v->blocking = 0;
    } else {
        // Empty groups are the sign for a step without geometry in everything that follows.
        groups.clear();
    }
    // Without geometry there is one node whose instance counts stand for the machines;
    // "{(0,1)(2)}" makes two nodes of one instance each.
    const std::size_t node_count = groups.empty() ? 1 : groups.size();
    // With blocking the step is a number of tasks, each an instance of the
    // node, which the scheduler hands to machines in blocks.
    const bool by_tasks = groups.empty() && d.blocking_kind != 0;
    // Without total_tasks the number comes from the machines: a node_min of 2 with 4 tasks per
    // node gives 8 tasks.
    const int block_tasks = d.total_tasks > 0 ? d.total_tasks : d.node_min * d.tasks_per_node;
    // A step with node counts keeps the total from the draft, which may be 0.
    if (by_tasks) v->taskCount = block_tasks;
    // Kept across the rounds of the loop, whose nodes are appended in the order of the groups.
    ContextList<Node>::cursor_t nc = nullptr;
    for (std::size_t i = 0; i < node_count; ++i) {
        Node* node = new Node();
        node->name = string("");
        node->min_instances = by_tasks ? block_tasks : groups.empty() ? d.node_min : 1;
        node->max_instances = by_tasks ? block_tasks : groups.empty() ? d.node_max : 1;
        node->requirements = string(d.requirements.c_str());
        node->preferences = string(d.preferences.c_str());
        // Charged once for the node, while the amounts of d.resources go to the task below.
        for (const auto& r : d.node_resources) node->addResourceReq(string(r.first.c_str()), r.second);
        Task* task = new Task();
        // A step of total_tasks is charged on each machine with the share
        // its tasks there come to; a blocking step's node is one task an
        // instance.
        const int64_t share = tasks_on_a_machine(d);
        // The cases are tried in this order. A group of two tasks gives 2; ten tasks over at least
        // 3 machines give 4; without a total the tasks per node count.
        task->instances = by_tasks           ? 1
                          : !groups.empty()  ? static_cast<int32_t>(groups[i].size())
                          : share > 0        ? static_cast<int32_t>(share)
                                             : d.tasks_per_node;
        task->executable = string(d.executable.c_str());
        task->execArgs = string(d.arguments.c_str());
        for (const auto& r : d.resources) task->addResourceReq(string(r.first.c_str()), r.second);
        // A new cursor in each round, as each node has a task list of its own.
        ContextList<Task>::cursor_t tc = nullptr;
        node->tasks.insert_last(task, tc);
        step->nodes.insert_last(node, nc);
    }
    return step;
}

}  // namespace

namespace {

// Letters, digits and '_', with no digit in front: the rule that apply_environment applies to the
// names it is given.
bool variable_name(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// What an item may carry: the statement is one line, its items split at ';'
// and trimmed.
bool carriable(const std::string& value) {
    return value.find_first_of(";\n\r") == std::string::npos && value == trim(value);
}

// The variables a step's starter sets for the step itself; a copy of the
// submitter's own (qwsubmit run inside a step) would only mislead.
bool step_variable(const std::string& name) {
    // Only COPY_ALL leaves these out. An item that names one of them, such as $QW_STEP_ID, still
    // copies it.
    static const char* const names[] = {"QW_STEP_ID",    "QWRT_STEP_ID",    "QW_JOB_NAME",  "QW_STEP_OWNER",
                                        "QW_STEP_INITDIR", "QW_STEP_CLASS", "QW_TASK_ID", "QW_TOTAL_TASKS"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

}  // namespace

// Rewrites the environment directives with copy items into plain NAME=value lists taken from envp.
// Returns 1, or 0 with why set; the text is then as it was, because the result is gathered apart
// and swapped in at the end. A null envp counts as an empty environment.
int expand_environment_statements(std::string& text, const char* const* envp, const std::string& file_name,
                                  std::string& why) {
    why.clear();
    std::string out;
    bool changed = false;
    // A directive is replaced by exactly one line, so the line numbers of later messages still fit
    // the user's file.
    int line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a line end; noted so that none is added to the output.
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // What goes to the output: the line itself, unless a copying statement replaces it below.
        std::string kept = line;
        // "#", optional blanks, "@": a directive, as the parser reads it.
        std::size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        bool directive = i < line.size() && line[i] == '#';
        if (directive) {
            ++i;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            directive = i < line.size() && line[i] == '@';
        }
        if (directive) {
            const std::string body = trim(line.substr(i + 1));
            const std::size_t eq = body.find('=');
            if (eq != std::string::npos && lower(trim(body.substr(0, eq))) == "environment") {
                const std::vector<std::string> items = split(trim(body.substr(eq + 1)), ';');
                // A first pass only looks for copy items, so statements without one stay as the
                // user wrote them and are checked by the parser alone.
                bool copies = false;
                for (const std::string& raw : items) {
                    const std::string item = trim(raw);
                    if (lower(item) == "copy_all" || (!item.empty() && (item[0] == '$' || item[0] == '!'))) copies = true;
                }
                if (copies) {
                    // Name -> value in the order first given; a later item
                    // of a name replaces its value.
                    std::vector<std::pair<std::string, std::string>> vars;
                    // Replacing the value in place keeps the variable where it was first named; a
                    // new name goes to the end.
                    auto set = [&vars](const std::string& n, const std::string& value) {
                        for (auto& v : vars)
                            if (v.first == n) {
                                v.second = value;
                                return;
                            }
                        vars.emplace_back(n, value);
                    };
                    auto lookup = [envp](const std::string& n, std::string& value) {
                        for (const char* const* e = envp; e && *e; ++e)
                            if (std::strncmp(*e, n.c_str(), n.size()) == 0 && (*e)[n.size()] == '=') {
                                value = *e + n.size() + 1;
                                return true;
                            }
                        return false;
                    };
                    const std::string where = file_name + ": line " + std::to_string(line_no) + ": environment: ";
                    for (const std::string& raw : items) {
                        const std::string item = trim(raw);
                        if (item.empty()) continue;
                        if (lower(item) == "copy_all") {
                            for (const char* const* e = envp; e && *e; ++e) {
                                const char* sep = std::strchr(*e, '=');
                                // An entry without '=' has no name to copy.
                                if (!sep) continue;
                                const std::string n(*e, static_cast<std::size_t>(sep - *e));
                                const std::string value(sep + 1);
                                // COPY_ALL passes over variables that an item cannot hold without
                                // a message, whereas a single $NAME with such a value is an error.
                                if (variable_name(n) && carriable(value) && !step_variable(n)) set(n, value);
                            }
                        } else if (item[0] == '$' || item[0] == '!') {
                            const std::string n = trim(item.substr(1));
                            if (!variable_name(n)) {
                                why = where + "\"" + n + "\" is not a variable name";
                                return 0;
                            }
                            if (item[0] == '!') {
                                // Removes what has been collected so far, so the order counts:
                                // "COPY_ALL; !HOME" drops HOME, "!HOME; COPY_ALL" keeps it.
                                vars.erase(std::remove_if(vars.begin(), vars.end(),
                                                          [&n](const std::pair<std::string, std::string>& v) {
                                                              return v.first == n;
                                                          }),
                                           vars.end());
                                continue;
                            }
                            std::string value;
                            // A variable that is not set is left out and is no error.
                            if (!lookup(n, value)) continue;
                            if (!carriable(value)) {
                                why = where + "the value of $" + n +
                                      " holds a ';', a line end or blanks at an end, which an item cannot carry";
                                return 0;
                            }
                            set(n, value);
                        } else {
                            const std::size_t at = item.find('=');
                            // Only the '=' is looked for here; the name itself is checked by
                            // apply_environment when the new line is parsed.
                            if (at == 0 || at == std::string::npos) {
                                why = where + "\"" + item + "\" is not NAME=value, COPY_ALL, $NAME or !NAME";
                                return 0;
                            }
                            set(trim(item.substr(0, at)), trim(item.substr(at + 1)));
                        }
                    }
                    // With no variables left this stays a statement with an empty value, which the
                    // parser accepts and which still replaces the list of an earlier step.
                    kept = "# @ environment =";
                    for (std::size_t k = 0; k < vars.size(); ++k)
                        kept += (k ? "; " : " ") + vars[k].first + "=" + vars[k].second;
                    changed = true;
                }
            }
        }
        out += kept;
        if (!last) out += '\n';
    }
    if (changed) {
        // Tested again after the expansion, since a copied environment can make a file that was
        // small enough too large.
        if (out.size() > static_cast<std::size_t>(kJobCommandFileMaxBytes)) {
            why = file_name + ": with the environment it copies the file is larger than " +
                  std::to_string(kJobCommandFileMaxBytes) + " bytes";
            return 0;
        }
        text.swap(out);
    }
    return 1;
}

const std::vector<JobCommandKeyword>& job_command_keywords() {
    // The table without its functions, copied once. Row stays private to this file, and callers
    // get the descriptions in table order.
    static const std::vector<JobCommandKeyword> list = [] {
        std::vector<JobCommandKeyword> out;
        for (const Row& r : rows()) out.push_back(r.kw);
        return out;
    }();
    return list;
}

// Returns a new job on which one reference has been taken, or null with the error set to the file
// name, a line where there is one, and the reason. The first fault ends the parse.
Job* parse_job_command_file(const std::string& text, const JobCommandFileOptions& options, std::string& error) {
    error.clear();
    Draft draft;
    std::string job_name;
    std::vector<Step*> steps;
    // For faults with a line number. The steps made so far belong to no job yet, so they are
    // deleted here.
    auto fail = [&](int line, const std::string& why) -> Job* {
        for (Step* s : steps) delete s;
        error = options.file_name + ": line " + std::to_string(line) + ": " + why;
        return nullptr;
    };
    // Values are handed on through c_str(), which would cut them short at a NUL without notice, so
    // the text is refused as a whole.
    if (text.find('\0') != std::string::npos) {
        // The line is one more than the number of line ends before the byte.
        const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + text.find('\0'), '\n'));
        return fail(line, "the file holds a NUL byte; a job command file is text");
    }
    int line_no = 0;
    int unqueued = 0;  // the first directive since the last queue line
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // "#", optional blanks, "@": a directive; anything else is script.
        std::size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '#') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '@') continue;
        const std::string body = trim(line.substr(i + 1));
        const std::size_t eq = body.find('=');
        // Without a '=' eq is npos, and substr then takes the whole body as the keyword.
        const std::string keyword = lower(trim(body.substr(0, eq)));
        const std::string value = eq == std::string::npos ? std::string() : trim(body.substr(eq + 1));
        if (keyword.empty()) return fail(line_no, "a keyword is missing after \"# @\"");
        const Row* row = row_of(keyword);
        // "queue 5": a count after queue, as other batch systems take it.
        const std::size_t blank = keyword.find_first_of(" \t");
        // Asked only when the whole text is no keyword, so that "queue 5" gets an explanation
        // instead of the message for unknown keywords.
        if (!row && blank != std::string::npos && keyword.compare(0, blank, "queue") == 0)
            return fail(line_no, "queue takes no count: each step ends with its own \"# @ queue\" line");
        if (!row) return fail(line_no, "unknown keyword \"" + keyword + "\"");
        if (keyword == "queue") {
            if (eq != std::string::npos) return fail(line_no, "queue takes no value");
            // Torus keywords given for this step need a torus step; a torus
            // step needs a size, a shape or a partition.  Values carried
            // over from an earlier torus step are not a later step's.
            if (draft.mode != 4 && draft.torus_line)
                return fail(draft.torus_line, "torus keywords (vx_...) need \"# @ job_type = vexmesh\"");
            // A size of 0, a side of 0 and an empty name mean not given, because their keywords
            // refuse such values.
            if (draft.mode == 4 && draft.vx_size == 0 && draft.vx_x == 0 && draft.vx_partition.empty())
                return fail(line_no, "a job_type = vexmesh step needs vx_size, vx_shape or vx_partition");
            // Checked here and not with total_tasks, since node and blocking may follow it. 0 for
            // steps without a share passes.
            const int64_t on_one = tasks_on_a_machine(draft);
            if (on_one > QW_MOST_TASKS_ON_A_MACHINE)
                return fail(line_no, "total_tasks: " + std::to_string(draft.total_tasks) + " tasks over " +
                                         std::to_string(draft.node_min) + " machine(s) are more than " +
                                         std::to_string(QW_MOST_TASKS_ON_A_MACHINE) + " on one machine");
            // The number of steps so far becomes the step's number, so the first is 0.
            steps.push_back(build_step(draft, static_cast<int>(steps.size()), options));
            // The per-step keywords (see the table) start afresh.
            draft.step_name.clear();
            draft.dependency.clear();
            draft.torus_line = 0;
            unqueued = 0;
            continue;
        }
        if (eq == std::string::npos) return fail(line_no, "\"" + keyword + "\" needs \"= value\"");
        // Remembers the first directive only, so that the message for directives without a queue
        // line points to where they begin.
        if (!unqueued) unqueued = line_no;
        std::string why;
        if (keyword == "job_name") {
            Draft probe;
            // The name is checked through a scratch draft, so that the step name being drafted is
            // not touched.
            if (!apply_name<&Draft::step_name>(probe, value, options, why)) return fail(line_no, "job_name: " + why);
            // Belongs to the job and not to a step: the last one given counts. Like other keywords
            // it has marked unqueued, so it too must stand before a queue line.
            job_name = value;
            continue;
        }
        if (!row->apply(draft, value, options, why)) return fail(line_no, keyword + ": " + why);
        // Keeps the first torus line, which the queue line reports when the step turns out not to
        // be a torus step.
        if (keyword.compare(0, 3, "vx_") == 0 && !draft.torus_line) draft.torus_line = line_no;
    }
    // Asked before unqueued, so a file with keywords but no queue line at all gets this message.
    if (steps.empty()) {
        for (Step* s : steps) delete s;
        error = options.file_name + ": no \"# @ queue\" line: the file describes no job step";
        return nullptr;
    }
    // Keywords after the last queue line would be lost without a word.
    if (unqueued) return fail(unqueued, "keywords after the last \"# @ queue\" line belong to no step");
    // Step names must be unique: dependencies and reports name them.
    std::unordered_set<std::string> names;
    names.reserve(steps.size());
    // Compares the names as the steps hold them, so the numbers given to unnamed steps take part.
    for (Step* step : steps)
        if (!names.insert(step->name.chars()).second) {
            // Copied before the steps are deleted, as the name lives in one of them.
            const std::string name = step->name.chars();
            for (Step* s : steps) delete s;
            error = options.file_name + ": two steps are named \"" + name + "\"";
            return nullptr;
        }
    Job* job = new Job();
    job->get_ref("parse_job_command_file");
    job->jobName = string(job_name.c_str());
    // Read from the draft after the last queue line, so these statements count for the job
    // wherever they stand among its steps. The cluster request is touched only if one of them was
    // given.
    if (!draft.cluster_list.empty() || !draft.cluster_input_files.empty() || !draft.cluster_output_files.empty()) {
        Job::ClusterRequest& c = job->cluster();
        c.list = string(draft.cluster_list.c_str());
        for (const std::string& f : draft.cluster_input_files) c.inputFiles.insert(string(f.c_str()));
        for (const std::string& f : draft.cluster_output_files) c.outputFiles.insert(string(f.c_str()));
    }
    // Added in the order of their queue lines, which is the order of their numbers.
    for (Step* s : steps) job->addStep(s);
    return job;
}

// Reads the file whole and returns 1, or 0 with the error set. After a failed read text may hold
// the part read so far, so it counts only with a return of 1.
int read_job_command_file(const char* path, std::string& text, std::string& error) {
    text.clear();
    // Opened without waiting, so that a FIFO is refused below instead of
    // holding the command.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = std::string(path) + ": cannot open the job command file: " + std::strerror(errno);
        return 0;
    }
    struct stat st {};
    // Asks about the opened descriptor and not the path, so the file tested is the one that is
    // read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = std::string(path) + ": not a regular file";
        return 0;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // The open mode without waiting was needed for the open alone; a failure to change it back is
    // ignored.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before it brought data, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is made before close, which may change errno.
            error = std::string(path) + ": cannot read the job command file: " + std::strerror(errno);
            ::close(fd);
            return 0;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Tested after each block, so a huge file is given up at most one buffer beyond the limit.
        // A file of exactly the limit is accepted.
        if (static_cast<long>(text.size()) > kJobCommandFileMaxBytes) {
            ::close(fd);
            error = std::string(path) + ": the job command file is larger than " +
                    std::to_string(kJobCommandFileMaxBytes) + " bytes";
            return 0;
        }
    }
    ::close(fd);
    return 1;
}
