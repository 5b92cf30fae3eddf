// The job builder's job command files: the writer, the reader and the
// submission of a built or chosen file through qwsubmit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "Builder.h"
#include "Monitor.h"

// Turns the builder's chain of steps into the text of a job command file, fills the chain from
// such a file or from an NQS script, and runs qwsubmit on the result. Saving goes from cmdSaveJob
// through builder_job_text to write_step, whose Writer collects the statements. Reading goes from
// build_restore through builder_restore_text, which cuts the text into pairs and gives each a
// numeric code that picks the setter. cmdBuildJob saves to a temporary file and passes it to
// cmdSubmit, whose completion routine deletes it. Step_Num picks the step being worked on, and
// found_errors carries problems met while saving to the question asked before submitting.
bool builder_parser_knows(const std::string& keyword);
bool builder_expression_parses(const std::string& text);

// When not empty, submit_command adds it as the -X argument for files that are not temporary.
std::string submit_cluster;
// Raised by cmdSubmit and lowered by submit_finished; the job list is refreshed when it comes back
// to zero.
int cmd_Pending_Submits = 0;

// The ## drops the preceding comma when a call has no arguments after the text, as the checkpoint
// translation messages do.
#define MSG33(number, text, ...) xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, number, text, ##__VA_ARGS__)

namespace {

// The cast to unsigned char matters because tolower is undefined for negative values, which plain
// char can give for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// Both sides are lowered, so the literal may be written in any case.
bool same(const std::string& a, const char* b) { return lower(a) == lower(b); }
std::string trim(const std::string& s) {
    // b and e bound a half-open range. For a text of blanks b runs up to e, and the result is
    // empty.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Every keyword the writer can put in a file, lower case.
const std::vector<std::string> kWritten = {
    "job_name", "cluster_list", "job_type", "executable", "arguments", "input", "output", "error",
    "cluster_output_file", "cluster_input_file", "initialdir", "notify_user", "startdate", "user_priority",
    "image_size", "class", "hold", "account_no", "environment", "env_copy", "shell", "group", "step_name",
    "dependency", "number", "comment", "notification", "checkpoint", "restart_from_ckpt", "restart",
    "restart_on_same_nodes", "coschedule", "requirements", "preferences", "cpu_limit", "core_limit", "data_limit",
    "as_limit", "nproc_limit", "memlock_limit", "locks_limit", "nofile_limit", "file_limit", "stack_limit",
    "rss_limit", "job_cpu_limit", "wall_clock_limit", "node_usage", "resources", "node", "tasks_per_node",
    "total_tasks", "blocking", "task_geometry", "network.mpi", "network.mpi_rdmx", "network.rdmx", "vx_size",
    "vx_shape", "vx_rotate", "vx_partition", "vx_connection", "vx_node_mode", "vx_requirements", "ckpt_file",
    "ckpt_dir", "ckpt_execute_dir", "ckpt_time_limit", "large_page", "bulkxfer", "rset", "mcm_affinity_options",
    "smt", "queue"};

// The file's text under construction.  A statement whose keyword the
// system's parser does not know is left out (qwsubmit would refuse the
// whole file); one that carried a value the user chose is named in the
// messages once per file.
struct Writer {
    std::string text;
    // Holds keywords in the writer's spelling, in the order they were first left out;
    // builder_job_text joins them into one message.
    std::vector<std::string> left_out;
    void line(const std::string& l) { text += l + "\n"; }
    // With chosen false an unknown keyword is dropped without being recorded for the message.
    void statement(const char* keyword, const std::string& value, bool chosen = true) {
        if (!builder_keyword_writable(lower(keyword))) {
            // The search keeps a keyword used in several steps from being named more than once.
            if (chosen && std::find(left_out.begin(), left_out.end(), keyword) == left_out.end())
                left_out.push_back(keyword);
            return;
        }
        line(std::string("# @ ") + keyword + " = " + value);
    }
    // An empty field means the user set nothing, so no statement is written and the system's own
    // default applies.
    void text_statement(const char* keyword, const std::string& value) {
        if (!value.empty()) statement(keyword, value);
    }
};

bool scheduler_is(const char* type) { return same(config_info.scheduler_type, type); }
bool not_default_scheduler() { return !scheduler_is("QW_DEFAULT"); }
bool backfill_or_gang() { return scheduler_is("BACKFILL") || scheduler_is("GANG"); }

// A negative count means unset. Counts 2 and 4 give "2,4", a minimum alone gives "2", and a
// maximum alone gives ",4", where the leading comma keeps the number in the maximum's place for
// the reader.
void node_pair(Writer& w, const BuilderProc& s) {
    if (s.min_nodes >= 0) {
        std::string v = std::to_string(s.min_nodes);
        if (s.max_nodes >= 0) v += "," + std::to_string(s.max_nodes);
        w.statement("node", v);
    } else if (s.max_nodes >= 0) {
        w.statement("node", "," + std::to_string(s.max_nodes));
    }
}

// Builds the positional tail that follows the network name. Inner gaps keep their comma so that
// later values stay in place, and empty places at the end are cut: mode US with instances 2 and
// nothing else gives ",,US,,instances=2". The level is passed on just for mode US.
std::string net_options(const NetRequest& n) {
    const bool us = same(n.mode, "US");
    std::vector<std::string> pos = {n.usage, n.mode, us ? n.level : std::string(),
                                    n.instances.empty() ? "" : "instances=" + n.instances,
                                    n.rcxtblocks.empty() ? "" : "rcxtblocks=" + n.rcxtblocks};
    // Stays at -1 when all five places are empty, so the loop below adds nothing and the statement
    // holds the network name alone.
    int last = -1;
    for (int i = 0; i < 5; ++i)
        if (!pos[static_cast<size_t>(i)].empty()) last = i;
    std::string out;
    for (int i = 0; i <= last; ++i) out += "," + pos[static_cast<size_t>(i)];
    return out;
}

void nodes_and_network(Writer& w, const BuilderProc& s) {
    // node_model says which combination of node and task statements describes the step; the reader
    // sets the same numbers from the statements it meets. Fields that belong to another model may
    // still hold values and are not written.
    switch (s.node_model) {
    case 1:
        node_pair(w, s);
        if (not_default_scheduler()) w.text_statement("tasks_per_node", s.tasks_per_node);
        break;
    case 2:
        // This model writes a single node count, so a maximum in the step is left out.
        if (s.min_nodes >= 0) w.statement("node", std::to_string(s.min_nodes));
        if (not_default_scheduler()) w.text_statement("total_tasks", s.total_tasks);
        break;
    case 3:
        // Kind 2 carries a number in s.blocking and a higher kind means unlimited; the reader
        // stores 2 and 3 for these.
        if (backfill_or_gang() && s.blocking_kind > 1)
            w.statement("blocking", s.blocking_kind == 2 ? s.blocking : std::string("unlimited"));
        if (not_default_scheduler()) w.text_statement("total_tasks", s.total_tasks);
        break;
    case 4:
        if (backfill_or_gang()) w.text_statement("task_geometry", s.task_geometry);
        break;
    default: node_pair(w, s);
    }
    // QW_DEFAULT steps end here with at most their node statement; network statements are for the
    // other schedulers.
    if (!not_default_scheduler()) return;
    // mpi_rdmx turns the MPI request into one network.MPI_RDMX statement, built from s.mpi, and
    // the test below then holds back a separate network.RDMX.
    if (same(s.mpi.protocol, "MPI"))
        w.statement(s.mpi_rdmx ? "network.MPI_RDMX" : "network.MPI", s.mpi.network + net_options(s.mpi));
    if (s.rdmx.protocol == "RDMX" && !s.mpi_rdmx)
        w.statement("network.RDMX", s.rdmx.network + net_options(s.rdmx));
}

void torus(Writer& w, BuilderProc& s) {
    set_vx_proc();
    // Request 1 is a size, 2 a shape and 3 a named partition; one kind is written, whatever the
    // fields of the others hold. The reader sets the same numbers for vx_size, vx_shape and
    // vx_partition.
    switch (s.vx_request) {
    case 1:
        if (s.vx_size >= 0) w.statement("vx_size", std::to_string(s.vx_size));
        // A size of 0 is still written, but it counts as an error: the hook is told, and
        // found_errors makes cmdBuildJob ask before it submits.
        if (s.vx_size == 0) {
            if (builder_hooks.changed) builder_hooks.changed("show_vexmesh");
            found_errors = 1;
        }
        break;
    case 2:
        // A first dimension of 0 stands for no shape. Dimensions 4, 2 and 1 are written as 4x2x1.
        if (s.vx_shape[0] != 0)
            w.statement("vx_shape", std::to_string(s.vx_shape[0]) + "x" + std::to_string(s.vx_shape[1]) + "x" +
                                        std::to_string(s.vx_shape[2]));
        // The field has three states: 1 is true, 2 is false, and anything else writes nothing.
        if (s.vx_rotate == 1 || s.vx_rotate == 2) w.statement("vx_rotate", s.vx_rotate == 1 ? "true" : "false");
        break;
    case 3: w.text_statement("vx_partition", s.vx_partition); break;
    default: break;
    }
    // vx_connection counts from 1 so that 0 can mean unset, hence the subtraction below: 3 picks
    // connections[2], prefer_torus. A partition request takes no connection statement.
    static const char* const connections[] = {"torus", "mesh", "prefer_torus"};
    if ((s.vx_request == 1 || s.vx_request == 2) && s.vx_connection >= 1 && s.vx_connection <= 3)
        w.statement("vx_connection", connections[s.vx_connection - 1]);
    // Unlike the connection, the node mode goes with all kinds of request, a named partition
    // included.
    if (s.vx_request != 0 && (s.vx_node_mode == 1 || s.vx_node_mode == 2))
        w.statement("vx_node_mode", s.vx_node_mode == 1 ? "CO" : "VN");
    w.text_statement("vx_requirements", s.vx_requirements);
}

// One step's statements, "# @ queue" and an empty line.
void write_step(Writer& w, BuilderProc& s, bool& wrote_ckpt) {
    // The step's numbers index these tables directly, and the reader turns words into numbers with
    // the same order, so a change of order must be made in both places.
    static const char* const notifications[] = {"always", "complete", "error", "never", "start"};
    static const char* const checkpoints[] = {"no", "yes", "interval"};
    // Runs parallel to s.limit: limits[i] names the value in s.limit[i], and there must be an
    // entry for each i below kLimits.
    static const char* const limits[] = {"Cpu_Limit",     "Core_Limit",   "Data_Limit",    "As_Limit",     "Nproc_Limit",
                                         "Memlock_Limit", "Locks_Limit",  "Nofile_Limit",  "File_Limit",   "Stack_Limit",
                                         "Rss_Limit",     "job_cpu_limit", "wall_clock_limit"};
    // Job type 2 is "vexmesh" in the reader's table. Such a step gets the torus statements in
    // place of the node, network and checkpoint ones.
    const bool torus_step = s.job_type == 2;
    w.text_statement("job_type", s.job_type_name);
    w.text_statement("executable", s.executable);
    w.text_statement("arguments", s.arguments);
    w.text_statement("input", s.input);
    w.text_statement("output", s.output);
    w.text_statement("error", s.error);
    // An entry of one blank is treated like an empty one.
    for (const std::string& f : s.cluster_output_files)
        if (!f.empty() && f != " ") w.statement("cluster_output_file", f);
    for (const std::string& f : s.cluster_input_files) w.statement("cluster_input_file", f);
    w.text_statement("initialdir", s.initialdir);
    w.text_statement("notify_user", s.notify_user);
    // Each part brings its own leading blank, so the line is put together here with nothing after
    // the equals sign; statement() would add a second blank. The date goes before the time when
    // both are set.
    if (!s.start_date.empty() || !s.start_time.empty()) {
        std::string v;
        if (!s.start_date.empty()) v += " " + s.start_date;
        if (!s.start_time.empty()) v += " " + s.start_time;
        if (builder_keyword_writable("startdate")) w.line("# @ startdate =" + v);
    }
    // Zero is a real priority and is written; a negative number means unset.
    if (s.user_priority >= 0) w.statement("user_priority", std::to_string(s.user_priority));
    w.text_statement("image_size", s.image_size);
    w.text_statement("class", s.class_name);
    w.text_statement("hold", s.hold);
    w.text_statement("account_no", s.account_no);
    w.text_statement("environment", s.environment);
    w.text_statement("env_copy", s.env_copy);
    w.text_statement("shell", s.shell);
    w.text_statement("group", s.group);
    w.text_statement("step_name", s.step_name);
    w.text_statement("dependency", s.dependency);
    // Here zero means unset, unlike user_priority above.
    if (s.number != 0) w.statement("number", std::to_string(s.number));
    w.text_statement("comment", s.comment);
    if (s.notification >= 0 && s.notification <= 4) w.statement("notification", notifications[s.notification]);
    if (!torus_step && s.checkpoint >= 0 && s.checkpoint <= 2) w.statement("checkpoint", checkpoints[s.checkpoint]);
    if (!torus_step) w.text_statement("restart_from_ckpt", s.restart_from_ckpt);
    w.text_statement("restart", s.restart);
    w.text_statement("restart_on_same_nodes", s.restart_on_same_nodes);
    // Where the parser knows the keyword, the statement is written for both answers. Where it does
    // not, just a "yes" goes through statement(), so that the user hears of a lost choice but not
    // of a default "no".
    if (builder_keyword_writable("coschedule")) w.line(s.coschedule ? "# @ coschedule = yes " : "# @ coschedule = no ");
    else if (s.coschedule) w.statement("coschedule", "yes");
    w.text_statement("requirements", s.requirements);
    w.text_statement("preferences", s.preferences);
    for (int i = 0; i < kLimits; ++i) w.text_statement(limits[i], s.limit[i]);
    w.text_statement("node_usage", s.node_usage);
    w.text_statement("resources", s.resources);
    // Types 1 and 3 are "parallel" and "mpich"; a serial step writes no node or network
    // statements.
    if (s.job_type == 1 || s.job_type == 3) nodes_and_network(w, s);
    if (torus_step) torus(w, s);
    // The checkpoint file settings matter when the step takes checkpoints or restarts from one.
    // wrote_ckpt is set even if all four values are empty and is not cleared by later steps, so
    // one such step is enough for cmdSaveJob to make the file executable.
    if (!torus_step && (s.checkpoint == 1 || s.checkpoint == 2 || same(s.restart_from_ckpt, "yes"))) {
        w.text_statement("ckpt_file", s.ckpt_file);
        w.text_statement("ckpt_dir", s.ckpt_dir);
        w.text_statement("ckpt_execute_dir", s.ckpt_execute_dir);
        w.text_statement("ckpt_time_limit", s.ckpt_time_limit);
        wrote_ckpt = true;
    }
    // The numbers are 1 for Y, 2 for M and 3 for N; 0 means unset and writes nothing.
    if (s.large_page >= 1 && s.large_page <= 3) w.statement("large_page", s.large_page == 1 ? "Y" : s.large_page == 2 ? "M" : "N");
    w.text_statement("bulkxfer", s.bulkxfer);
    if (!s.rset.empty()) {
        w.statement("rset", s.rset);
        static const char* const mem[] = {" mcm_mem_req", " mcm_mem_pref", " mcm_mem_none"};
        static const char* const sni[] = {" mcm_sni_req", " mcm_sni_pref", " mcm_sni_none"};
        // The three fields share one numbering: 0 to 2 for memory, 3 to 5 for sni, 6 and 7 for
        // allocation. So mcm_mem 1, mcm_sni 5 and mcm_alloc 6 give " mcm_mem_pref mcm_sni_none
        // mcm_distribute".
        if (same(s.rset, "rset_mcm_affinity") && (s.mcm_mem >= 0 || s.mcm_sni >= 0 || s.mcm_alloc >= 0)) {
            std::string v;
            if (s.mcm_mem >= 0 && s.mcm_mem <= 2) v += mem[s.mcm_mem];
            if (s.mcm_sni >= 3 && s.mcm_sni <= 5) v += sni[s.mcm_sni - 3];
            if (s.mcm_alloc == 6) v += " mcm_distribute";
            if (s.mcm_alloc == 7) v += " mcm_accumulate";
            // The value already starts with a blank, so a known keyword is written by line(). An
            // unknown one goes to statement(), which records it as left out.
            if (builder_keyword_writable("mcm_affinity_options")) w.line("# @ mcm_affinity_options =" + v);
            else w.statement("mcm_affinity_options", v);
        }
    }
    w.text_statement("smt", s.smt);
    // The queue statement closes the step; the reader starts the next step when more statements
    // follow it.
    w.line("# @ queue");
    w.line("");
}

}  // namespace

// Expects the keyword in lower case; Writer::statement lowers it before asking.
bool builder_keyword_writable(const std::string& keyword) { return builder_parser_knows(keyword); }
const std::vector<std::string>& builder_written_keywords() { return kWritten; }

std::string builder_job_text(bool* wrote_ckpt) {
    // The loop below moves Step_Num through the chain, and the builder's current step must be the
    // same afterwards.
    const int kept = Step_Num;
    BuilderProcs();  // makes the chain when there is none
    Writer w;
    bool ckpt = false;
    // cmdSaveJob writes this very line on its own and then continues the text from behind it, so
    // the two must stay identical.
    w.line("#!/bin/ksh");
    // The job name, the cluster list and the script belong to the whole job and are taken from the
    // first step alone.
    const BuilderProc& first = *First_Proc();
    w.text_statement("job_name", first.job_name);
    w.text_statement("cluster_list", first.cluster_list);
    for (int i = 1; i <= Total_Num_Steps(); ++i) {
        // Step_Num and set_proc come before BuilderProcs, which hands back the step they point to.
        Step_Num = i;
        set_proc(0);
        write_step(w, *BuilderProcs(), ckpt);
    }
    Step_Num = kept;
    w.line("");
    // The script follows the last queue statement, so its lines stand apart from the steps.
    for (const std::string& l : first.script_lines) w.line(l);
    if (!w.left_out.empty()) {
        std::string names;
        for (const std::string& k : w.left_out) names += (names.empty() ? "" : ", ") + k;
        xqwrt_dprintf(D_ALWAYS, 0,
                      "The job command file does not hold %s: this system's job command files have no such "
                      "keyword.\n",
                      names.c_str());
    }
    if (wrote_ckpt) *wrote_ckpt = ckpt;
    return w.text;
}

// Returns 1 when the file was written. It returns 0 after a failure and also when the user is
// asked first, since the save then happens in the callback.
int cmdSaveJob(const char* path, int from_submit) {
    // Saves for a submit skip this question because cmdBuildJob asks its own once the file is
    // written.
    if (!from_submit && found_errors) {
        // Cleared before asking; otherwise the repeated call from the callback would land here
        // again and ask without end.
        found_errors = 0;
        if (app_data.prompt) {
            // The callback may run after this call has returned, when the caller's path may be
            // gone, so it holds its own copy.
            const std::string where = path;
            auto again = [where] { cmdSaveJob(where.c_str(), 0); };
            if (builder_hooks.question)
                builder_hooks.question(catalog_text(34, 64, "Continue Save"),
                                       catalog_text(34, 38,
                                                    "Errors occurred during creation of cmd file.  Do you really "
                                                    "want to save it?"),
                                       again, nullptr);
            else
                again();
            return 0;
        }
    }
    // The mask can be read just by setting it, so it is set to 0 and put back at once. It is
    // needed for the chmod at the end, which does not apply the mask by itself.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The monitor's own temporary files are never reached through a link.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (from_submit ? O_NOFOLLOW : 0);
    // The mode counts just for a new file; a temporary file from builder_temp_file already exists
    // and keeps its own mode here.
    const int fd = ::open(path, flags, 0666);
    if (fd < 0) {
        // Kept at once, because fetching the message text may change errno.
        const int e = errno;
        std::string text = catalog_text(1, 289, "2539-101 Open failed for file %1$s, errno = %2$d.");
        // A translated text must keep both placeholders: find would give npos for a lost one, and
        // replace then throws std::out_of_range.
        text.replace(text.find("%1$s"), 4, path);
        text.replace(text.find("%2$d"), 4, std::to_string(e));
        builder_dialog(kBuilderError, "builder", text, 0);
        return 0;
    }
    BuilderProc& first = *First_Proc();
    // A restart from a checkpoint needs the file's name. This looks at the first step and does not
    // stop the save; found_errors lets cmdBuildJob ask afterwards.
    if (first.job_type != 2 && same(first.restart_from_ckpt, "yes") && first.ckpt_file.empty()) {
        if (builder_hooks.changed) builder_hooks.changed("show_ckpt");
        std::string text = catalog_text(33, 262, "2539-182 When %1$s is specified, %2$s must also be specified.");
        text.replace(text.find("%1$s"), 4, "Restart From Ckpt");
        text.replace(text.find("%2$s"), 4, "Ckpt File");
        builder_dialog(kBuilderError, "ckpt", text, 223);
        found_errors = 1;
        saw_NO_CKPT_FILE = 1;
    }
    bool wrote_ckpt = false;
    // Building the text can set found_errors too, through a torus size of 0.
    const std::string text = builder_job_text(&wrote_ckpt);
    const std::string first_line = "#!/bin/ksh\n";
    // The first line is tried alone, so a file that cannot take even these 11 bytes is reported
    // and closed before the rest is attempted.
    bool ok = ::write(fd, first_line.data(), first_line.size()) == static_cast<ssize_t>(first_line.size());
    if (!ok) {
        std::string m = catalog_text(1, 290, "2539-102 Unable to write to file %1$s.");
        m.replace(m.find("%1$s"), 4, path);
        builder_dialog(kBuilderError, "builder", m, 0);
        ::close(fd);
        return 0;
    }
    // Starts at 11, behind the line already written, so that it does not appear twice.
    size_t done = first_line.size();
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that arrives before any byte was written is no failure; the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // write may take less than it was offered, so the next turn goes on from the first byte
        // not yet taken.
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write just at close, so its result counts towards success.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        std::string m = catalog_text(1, 290, "2539-102 Unable to write to file %1$s.");
        m.replace(m.find("%1$s"), 4, path);
        builder_dialog(kBuilderError, "builder", m, 0);
        return 0;
    }
    // chmod ignores the process's mask, so the mask is taken off here: with 022 the file gets
    // 0755.
    if (wrote_ckpt) ::chmod(path, 0777 & ~mask);
    // A save for a submit stays silent, as its temporary file means nothing to the user.
    if (!from_submit) MSG33(102, "File %s was written.\n", path);
    return 1;
}

// ---- reading ----
namespace {

const std::map<std::string, int>& keyword_codes() {
    // The numbers are the case labels in builder_restore_text and are shared with the NQS table,
    // so a new keyword needs an entry here and a case there. Keys must be lower case because the
    // reader lowers a keyword before looking it up.
    static const std::map<std::string, int> codes = {
        {"executable", 0},         {"arguments", 1},          {"input", 2},          {"output", 3},
        {"error", 4},              {"initialdir", 5},         {"notify_user", 7},    {"notification", 8},
        {"checkpoint", 9},         {"environment", 10},       {"job_name", 11},      {"shell", 12},
        {"startdate", 13},         {"user_priority", 15},     {"class", 16},         {"requirements", 17},
        {"preferences", 18},       {"queue", 19},             {"restart", 29},       {"image_size", 30},
        {"cpu_limit", 31},         {"data_limit", 32},        {"core_limit", 33},    {"file_limit", 34},
        {"stack_limit", 35},       {"rss_limit", 36},         {"hold", 37},          {"account_no", 39},
        {"comment", 40},           {"min_processors", 41},    {"max_processors", 42}, {"job_type", 43},
        {"step_name", 44},         {"dependency", 45},        {"parallel_path", 46}, {"job_cpu_limit", 50},
        {"group", 51},             {"number", 52},            {"wall_clock_limit", 53}, {"network.rdmx", 54},
        {"network.mpi", 55},       {"node", 56},              {"node_usage", 57},    {"tasks_per_node", 58},
        {"total_tasks", 60},       {"blocking", 63},          {"task_geometry", 64}, {"resources", 65},
        {"restart_from_ckpt", 66}, {"ckpt_dir", 67},          {"ckpt_file", 68},     {"restart_on_same_nodes", 69},
        {"ckpt_time_limit", 70},   {"network.mpi_rdmx", 71},  {"large_page", 72},    {"bulkxfer", 76},
        {"env_copy", 78},          {"cluster_list", 79},      {"cluster_input_file", 80}, {"cluster_output_file", 81},
        {"rset", 82},              {"mcm_affinity_options", 83}, {"ckpt_execute_dir", 84}, {"vx_size", 85},
        {"vx_shape", 86},          {"vx_connection", 87},     {"vx_rotate", 88},     {"vx_partition", 90},
        {"coschedule", 91},        {"vx_requirements", 92},   {"smt", 93},           {"as_limit", 97},
        {"nproc_limit", 98},       {"memlock_limit", 99},     {"locks_limit", 100},  {"nofile_limit", 101},
    };
    return codes;
}

// The statements of a job command file as keyword and value pairs; a
// "queue" statement has an empty value.
std::vector<std::pair<std::string, std::string>> statement_pairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        // Blanks are allowed before the "#" and between it and the "@", so "  # @ class = a" is a
        // statement too.
        size_t i = 0;
        while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
        // Lines without the "#" are script text, and lines without the "@" are plain comments;
        // both are passed over.
        if (i >= l.size() || l[i] != '#') continue;
        ++i;
        while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
        if (i >= l.size() || l[i] != '@') continue;
        const std::string body = l.substr(i + 1);
        // The first equals sign splits the line, so "environment = A=1" keeps "A=1" as its value.
        // With no equals sign the whole body is the keyword, as for queue.
        const size_t eq = body.find('=');
        const std::string keyword = trim(body.substr(0, eq));
        if (keyword.empty()) continue;
        // The keyword keeps the case it has in the file, so that messages can show it as the user
        // wrote it.
        pairs.emplace_back(keyword, eq == std::string::npos ? "" : trim(body.substr(eq + 1)));
    }
    return pairs;
}

// A word that is neither yes nor no is reported and then counts as no, so the caller's setter runs
// in either case.
int yes_no(const std::string& v, int number, const char* message) {
    if (same(v, "no")) return 0;
    if (same(v, "yes")) return 1;
    xqwrt_dprintf(D_ALWAYS | D_NLS, 0, 33, number, message, v.c_str());
    return 0;
}

void append_file(std::vector<std::string>& files, bool& first, const std::string& v, bool output) {
    // The first file of a step goes through the setter and further ones are added behind it. The
    // caller holds the flag and raises it again at each queue statement.
    if (first) {
        if (output) cmdSetClusterOut(v.c_str());
        else cmdSetClusterIn(v.c_str());
        first = false;
    } else {
        files.push_back(v);
    }
}

void read_requirements(const std::string& v, const char* file, int target) {
    // target is 1 for requirements, 0 for preferences and 2 for vexmesh requirements. Text the
    // parser refuses is reported here and not passed on to the later checks.
    if (!builder_expression_parses(v)) {
        if (target == 1)
            MSG33(214, "2539-135  \"Requirements\" line in %1$s is not valid. It is ignored.\n", file);
        else if (target == 0)
            MSG33(217, "2539-138  \"Preferences\" line in %1$s is not valid. It is ignored.\n", file);
        else
            MSG33(336, "2539-023  \"Vexmesh Requirements\" line in %1$s is not valid. It is ignored.\n", file);
        return;
    }
    // A result of 16 rejects the text, 0 lets build_parse_requirements take it apart, and other
    // results keep the expression whole through the setter at the end.
    const int check = display_requirements(v, target == 2);
    if (check == 16) {
        if (target == 1)
            MSG33(214, "2539-135  \"Requirements\" line in %1$s is not valid. It is ignored.\n", file);
        else if (target == 0)
            MSG33(217, "2539-138  \"Preferences\" line in %1$s is not valid. It is ignored.\n", file);
        else
            MSG33(336, "2539-023  \"Vexmesh Requirements\" line in %1$s is not valid. It is ignored.\n", file);
        return;
    }
    // Comes before either way of storing the expression, so a refused line leaves the step's
    // requirements as they were.
    if (target == 1 && found_adapter > 1) {
        MSG33(215,
              "2539-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" line is "
              "ignored.\n");
        return;
    }
    // Preferences may not name an adapter at all, whereas requirements may name one.
    if (target == 0 && found_adapter > 0) {
        MSG33(216, "2539-137  The \"Preference\" line in %1$s is ignored because Adapter Preferences are not valid.\n",
              file);
        return;
    }
    if (check == 0) {
        build_parse_requirements(v, target);
        return;
    }
    if (target == 1) {
        // An adapter requirement and a network statement exclude each other, and here the network
        // statement read earlier wins. The network cases in builder_restore_text cover the reverse
        // order when the adapter was converted.
        if (found_adapter == 1 && (!BuilderProcs()->mpi.protocol.empty() || !BuilderProcs()->rdmx.protocol.empty())) {
            MSG33(232,
                  "XEMSG153  The \"Requirements\" line is ignored because there is already a network keyword in the "
                  "job cmd file.\n");
            return;
        }
        cmdSetRequirement(v.c_str());
    } else if (target == 0) {
        cmdSetPreference(v.c_str());
    } else {
        cmdSetVXRequirement(v.c_str());
    }
}

}  // namespace

namespace {

// The NQS options the builder takes, with the keyword code each stands for
// and, for options without a value of their own, the value they give.
struct NqsName {
    const char* name;
    int code;
    const char* value;
};
// Must stay sorted by byte value because nqs_name searches it by halves; upper case sorts first,
// so "-lT" stands before "-lc". The case also tells options apart: "-lT" is the job's cpu limit
// and "-lt" the step's.
const NqsName kNqsNames[] = {
    {"-e", 4, nullptr},         {"-lT", 50, nullptr}, {"-lc", 33, nullptr}, {"-ld", 32, nullptr},
    {"-lf", 34, nullptr},       {"-ls", 35, nullptr}, {"-lt", 31, nullptr}, {"-lw", 36, nullptr},
    {"-mb", 8, "start"},        {"-me", 8, "complete"}, {"-mu", 7, nullptr}, {"-o", 3, nullptr},
    {"-p", 15, nullptr},        {"-q", 16, nullptr},  {"-r", 11, nullptr},  {"-s", 12, nullptr},
};

const NqsName* nqs_name(const std::string& name) {
    const NqsName* end = kNqsNames + sizeof kNqsNames / sizeof kNqsNames[0];
    // lower_bound gives the first entry not less than the name, which may be a different one: "-a"
    // lands on "-e". The comparison after it turns such a near hit into nullptr.
    const NqsName* at = std::lower_bound(kNqsNames, end, name,
                                         [](const NqsName& n, const std::string& k) { return k.compare(n.name) > 0; });
    return at != end && name == at->name ? at : nullptr;
}

}  // namespace

// Gives 2 for an NQS script and 1 for a job command file. One ordinary statement anywhere decides
// for 1, even after NQS lines, and so does a text with no statements at all.
int type_of_input_file(const std::string& text) {
    bool nqs = false;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        size_t i = 0;
        while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
        // The NQS prefix must be tested first: to statement_pairs "#@$-lt 10" would look like an
        // ordinary statement with the keyword "$-lt 10".
        if (l.compare(i, 3, "#@$") == 0) nqs = true;
        else if (!statement_pairs(l).empty()) return 1;
    }
    return nqs ? 2 : 1;
}

std::vector<std::pair<std::string, std::string>> read_nqs_file(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        size_t i = 0;
        while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
        if (l.compare(i, 3, "#@$") != 0) continue;
        // Works on what follows the three characters of the prefix, so "#@$-lt 10" and "#@$ -lt
        // 10" read the same.
        const std::string body = trim(l.substr(i + 3));
        // A line of the prefix alone ends the options.
        if (body.empty()) break;
        // The first blank or tab ends the option name and the rest is its value: "-lt 10" gives
        // "-lt" and "10". An option standing alone gets an empty value.
        const size_t blank = body.find_first_of(" \t");
        const std::string name = body.substr(0, blank);
        pairs.emplace_back(name, blank == std::string::npos ? "" : trim(body.substr(blank)));
    }
    return pairs;
}

namespace {
// Tells the caller through nqs which kind it found, because the names in the pairs then need a
// different table.
std::vector<std::pair<std::string, std::string>> restore_pairs(const std::string& text, bool* nqs) {
    *nqs = type_of_input_file(text) == 2;
    return *nqs ? read_nqs_file(text) : statement_pairs(text);
}
}  // namespace

// Applies the statements in file order to the current step and returns 1, or 0 when the text holds
// none. With skeleton set, reading ends at the first queue statement, and neither the script lines
// nor Step_Num are changed.
int builder_restore_text(const std::string& text, const char* file, int skeleton) {
    builder_set_latches();
    bool nqs = false;
    const auto pairs = restore_pairs(text, &nqs);
    if (pairs.empty()) return 0;
    bool saw_queue = false;
    // first_step guards values that belong to the whole job, such as job_name and cluster_list.
    // first_out and first_in start anew with each step, for append_file.
    bool first_step = true, saw_total_tasks = false, first_out = true, first_in = true;
    const bool qw_default = same(config_info.scheduler_type, "QW_DEFAULT");
    for (size_t p = 0; p < pairs.size(); ++p) {
        // NQS options keep their case, since "-lT" and "-lt" differ; keywords of job command files
        // are lowered for the table.
        const std::string keyword = nqs ? pairs[p].first : lower(pairs[p].first);
        // Fetched anew on each turn, because a queue statement adds a step and moves Step_Num to
        // it.
        BuilderProc& s = *BuilderProcs();
        // Stays -1 for a name in neither table, which leads to the message in the default case.
        int code = -1;
        std::string v = pairs[p].second;
        if (nqs) {
            if (const NqsName* n = nqs_name(keyword)) {
                code = n->code;
                // Options such as -mb have their value in the table, and it replaces whatever the
                // line held.
                if (n->value) v = n->value;
            }
        } else {
            const auto found = keyword_codes().find(keyword);
            if (found != keyword_codes().end()) code = found->second;
        }
        // Points into v, so v must not be changed from here on.
        const char* value = v.c_str();
        auto not_supported = [&](const char* name) {
            MSG33(234, "2539-155  The %1$s keyword from your input file is not supported by the %2$s scheduler.  It is "
                       "ignored.\n",
                  name, config_info.scheduler_type.c_str());
        };
        switch (code) {
        case 0: cmdSetExecutable(value); break;
        case 1: cmdSetParameters(value); break;
        case 2: cmdSetStdin(value); break;
        case 3: cmdSetStdout(value); break;
        case 4: cmdSetStderr(value); break;
        case 5: cmdSetWorkdir(value); break;
        case 7: cmdSetNotifyUser(value); break;
        case 8: {
            static const char* const names[] = {"always", "complete", "error", "never", "start"};
            int n = -1;
            for (int i = 0; i < 5; ++i)
                if (same(v, names[i])) n = i;
            if (n < 0) {
                MSG33(211, "2539-132  %1$s is not a valid notification option. It is ignored.\n", value);
                // An unknown word is reported and the notification then becomes 1, "complete".
                n = 1;
            }
            cmdSetNotification(n);
            break;
        }
        case 9: {
            // An unknown word leaves n at 0, so the step ends up with checkpoint "no" after the
            // message.
            int n = 0;
            if (same(v, "no")) n = 0;
            else if (same(v, "yes")) n = 1;
            else if (same(v, "interval")) n = 2;
            else if (same(v, "user_initiated")) {
                MSG33(281, "checkpoint = user_initiated is translated to yes.\n");
                n = 1;
            } else if (same(v, "system_initiated")) {
                MSG33(282, "checkpoint = system_initiated is translated to interval.\n");
                n = 2;
            } else {
                MSG33(212, "2539-133  %1$s is not a valid checkpoint option. It is ignored.\n", value);
            }
            cmdSetCheckpoint(n);
            break;
        }
        case 10: cmdSetEnvironment(value); break;
        case 11:
            // The name is taken from the first step alone, matching builder_job_text, which writes
            // it once before the steps.
            if (first_step) cmdSetJobName(value);
            break;
        case 12: cmdSetShell(value); break;
        case 13: {
            const size_t blank = v.find(' ');
            if (blank == std::string::npos) break;
            const std::string a = v.substr(0, blank), b = trim(v.substr(blank + 1));
            // A colon marks the first part as the time, so date and time may come in either order.
            // A value with no blank has just one part and sets nothing.
            if (a.find(':') != std::string::npos) {
                cmdSetStartTime(a.c_str());
                cmdSetStartDate(b.c_str());
            } else {
                cmdSetStartDate(a.c_str());
                cmdSetStartTime(b.c_str());
            }
            break;
        }
        case 15: cmdSetPriority(value); break;
        case 16: cmdSetClass(value); break;
        case 17: read_requirements(v, file, 1); break;
        case 18: read_requirements(v, file, 0); break;
        case 19:
            saw_queue = true;
            // Leaves before a further step is made, so a skeleton fills the current step and no
            // more.
            if (skeleton) return 1;
            first_step = false;
            first_out = first_in = true;
            // A step is added just when more statements follow; otherwise the file's last queue
            // would leave a surplus step at the end of the chain. Step_Num counts from 1, so as an
            // index it is the place right behind the current step.
            if (p + 1 < pairs.size()) {
                Builder_Chain.insert(Builder_Chain.begin() + Step_Num, create_next_proc(s));
                ++Step_Num;
            }
            break;
        case 29: cmdSetRestart(yes_no(v, 213, "2539-134  %1$s is not a valid Restart option. It is ignored.\n")); break;
        case 30: cmdSetImageSize(value); break;
        case 31: cmdSetCpuLimit(value); break;
        case 32: cmdSetDataLimit(value); break;
        case 33: cmdSetCoreLimit(value); break;
        case 34: cmdSetFileLimit(value); break;
        case 35: cmdSetStackLimit(value); break;
        case 36: cmdSetRssLimit(value); break;
        case 37: {
            // The setter gets the lowered word, so the step holds one spelling whatever the file
            // used.
            const std::string h = lower(v);
            if (h == "user" || h == "system" || h == "usersys") cmdSetHold(h.c_str());
            else MSG33(207, "2539-099 Hold, %1$s, is not valid.  It is ignored.\n", value);
            break;
        }
        case 39: cmdSetAccountNo(value); break;
        case 40: cmdSetComment(value); break;
        case 41:
        case 42:
            if (code == 41) cmdSetMinNode(value);
            else cmdSetMaxNode(value);
            // A maximum needs model 1, because model 2 writes a single count. A minimum goes to
            // model 2 when total_tasks was already seen; QW_DEFAULT stays at 0.
            cmdSetNodeModel(qw_default ? 0 : code == 42 ? 1 : saw_total_tasks ? 2 : 1);
            break;
        case 43: {
            // The position in this table is the job type that write_step tests: 1 and 3 get node
            // and network statements, 2 the torus ones.
            static const char* const names[] = {"serial", "parallel", "vexmesh", "mpich"};
            int n = -1;
            for (int i = 0; i < 4; ++i)
                if (same(v, names[i])) n = i;
            if (n < 0) {
                MSG33(218, "2539-139  %1$s is not a valid job type option. It is ignored.\n", value);
                break;
            }
            if (conv_adapter && (n == 0 || n == 2))
                xqwrt_dprintf(static_cast<uint32_t>(D_FULLDEBUG), 0, "job_type=serial, network is ignored\n");
            cmdSetJobType(n);
            break;
        }
        case 44: cmdSetStepName(value); break;
        case 45: cmdSetDependency(value); break;
        case 46: cmdSetParPath(value); break;
        case 50: cmdSetJobCPULimit(value); break;
        case 51:
            // This is a warning and the group is set all the same. It is checked in the first step
            // alone.
            if (first_step && std::find(builder_info.groups.begin(), builder_info.groups.end(), v) ==
                                  builder_info.groups.end())
                MSG33(303,
                      "2539-109 %1$s is not a configured %2$s name. Verify the %2$s statement before submitting the "
                      "job.\n",
                      value, "group");
            cmdSetGroup(value);
            break;
        case 52: cmdSetNumber(value); break;
        case 53: cmdSetWallClockLimit(value); break;
        case 54:
        case 55:
        case 71:
            // Once an adapter requirement has been converted to a network request, statements from
            // the file must not overwrite it.
            if (conv_adapter) {
                MSG33(237,
                      "2539-158  The network statement in your input file is ignored because an Adapter Requirement "
                      "was converted to a network statement.\n");
                break;
            }
            // The combined keyword fills the MPI request and marks it with the flag, which is the
            // form nodes_and_network expects when it writes.
            if (code == 71) cmdSetNetMPI_RDMX(1);
            build_set_network(code == 54 ? 1 : 0, v, file);
            break;
        case 56: {
            // Takes the forms node_pair writes: "2,4" sets both counts, "2" the minimum, and ",4"
            // the maximum, since the empty part before the comma is passed over.
            const size_t comma = v.find(',');
            const std::string lo = trim(v.substr(0, comma));
            const std::string hi = comma == std::string::npos ? "" : trim(v.substr(comma + 1));
            if (!lo.empty()) cmdSetMinNode(lo.c_str());
            if (!hi.empty()) cmdSetMaxNode(hi.c_str());
            cmdSetNodeModel(qw_default ? 0 : !hi.empty() ? 1 : saw_total_tasks ? 2 : 1);
            break;
        }
        case 57: {
            const std::string u = lower(v);
            if (u == "shared" || u == "not_shared" || u == "slice_not_shared") cmdSetNodeUsage(u.c_str());
            else MSG33(205, "2539-097 Node Usage, %1$s, is not valid.  It is ignored.\n", value);
            break;
        }
        case 58:
            if (qw_default) {
                not_supported("tasks_per_node");
                break;
            }
            if (first_step) cmdSetTasksPerNode(value);
            else s.tasks_per_node = v;
            cmdSetNodeModel(1);
            break;
        case 60:
            if (qw_default) {
                not_supported("total_tasks");
                break;
            }
            saw_total_tasks = true;
            if (first_step) cmdSetTotalTasks(value);
            else s.total_tasks = v;
            // Keeps a blocking choice made earlier in charge. If blocking comes later instead, its
            // case sets model 3 itself, so either order ends in the same model.
            if (s.blocking_kind == 0) cmdSetNodeModel(2);
            break;
        case 63:
            if (!same(config_info.scheduler_type, "BACKFILL") && !same(config_info.scheduler_type, "GANG")) {
                not_supported("blocking");
                break;
            }
            // The first character decides: a digit makes it a number, kept as text in s.blocking,
            // and otherwise just "unlimited" is accepted.
            if (!v.empty() && std::isdigit(static_cast<unsigned char>(v[0]))) {
                cmdSetBlocking(2);
                s.blocking = v;
            } else if (same(v, "unlimited")) {
                cmdSetBlocking(3);
            } else {
                MSG33(260, "2539-180 Blocking, %1$s, is not valid.  It is ignored.\n", value);
                break;
            }
            cmdSetNodeModel(3);
            break;
        case 64:
            if (!same(config_info.scheduler_type, "BACKFILL") && !same(config_info.scheduler_type, "GANG")) {
                not_supported("task_geometry");
                break;
            }
            // A refused geometry leaves both the field and the node model as earlier statements
            // set them.
            if (build_check_geometry(s, v, true) != 0) {
                MSG33(259, "2539-179  task_geometry, %1$s, is not valid.  It is ignored.\n", value);
                break;
            }
            cmdSetTaskGeometry(value);
            cmdSetNodeModel(4);
            break;
        case 65:
            // With no resources known to the builder there is nothing to check the value against,
            // so it is refused before build_restore_resources is tried.
            if (builder_info.resources.empty()) {
                MSG33(268, "2539-188 The consumable resource %1$s is not defined.  It is ignored.\n", value);
            } else if (build_restore_resources(v) != 0) {
                MSG33(263, "2539-183 The resources statement is not valid.  It is ignored.\n");
            } else {
                cmdSetResources(value);
            }
            break;
        case 66:
            cmdSetRestartCkpt(
                yes_no(v, 283, "2539-196  %1$s is not a valid Start From Ckpt option. It is ignored.\n"));
            break;
        case 67: cmdSetCkptDir(value); break;
        case 68: cmdSetCkptFile(value); break;
        case 69:
            cmdSetSameNodes(yes_no(v, 284, "2539-197  %1$s is not a valid Same Nodes option. It is ignored.\n"));
            break;
        case 70: cmdSetCkptLimit(value); break;
        case 72: {
            const std::string l = lower(v);
            // An empty value resets the choice to 0, which the writer leaves out of the file.
            if (l.empty()) cmdSetLargePage(0);
            else if (l == "n" || l == "no") cmdSetLargePage(3);
            else if (l == "y" || l == "yes") cmdSetLargePage(1);
            else if (l == "m" || l == "mandatory") cmdSetLargePage(2);
            else MSG33(300, "2539-106 Large Page, %1$s, is not valid.  It is ignored.\n", value);
            break;
        }
        case 76: cmdSetBulkXfer(value); break;
        case 78: cmdSetCopyEnv(value); break;
        case 79:
            if (first_step) cmdSetCluster(value);
            break;
        case 80: append_file(s.cluster_input_files, first_in, v, false); break;
        case 81: append_file(s.cluster_output_files, first_out, v, true); break;
        case 82: {
            const std::string l = lower(v);
            // The two words known here are stored in lower case; any other value may be a name and
            // keeps its case.
            cmdSetRset(l == "rset_mcm_affinity" || l == "rset_consumable_cpus" ? l.c_str() : value);
            break;
        }
        case 83: {
            std::istringstream words(v);
            std::string w;
            static const char* const options[] = {"mcm_mem_req",  "mcm_mem_pref", "mcm_mem_none",  "mcm_sni_req",
                                                  "mcm_sni_pref", "mcm_sni_none", "mcm_distribute", "mcm_accumulate"};
            while (words >> w) {
                int n = -1;
                for (int i = 0; i < 8; ++i)
                    if (same(w, options[i])) n = i;
                // A word that is none of the eight options is passed over without a message.
                if (n < 0) continue;
                // The option's number gives its group, and the group's field holds the number of
                // the option already chosen. The first of a group wins: in "mcm_mem_req
                // mcm_mem_pref" the second finds 0 in mcm_mem and is reported together with
                // options[0].
                int& slot = n < 3 ? s.mcm_mem : n < 6 ? s.mcm_sni : s.mcm_alloc;
                if (slot >= 0) {
                    MSG33(316, "The mcm affinity option %1$s is ignored because it cannot be used with the option %2$s.\n",
                          options[n], options[slot]);
                    continue;
                }
                cmdSetMcm(n);
            }
            break;
        }
        case 84: cmdSetCkptExecDir(value); break;
        case 85:
            // The request kind is set with its value, so when a step has more than one of size,
            // shape and partition, the last one read decides what torus() writes.
            cmdSetVXRequest(1);
            cmdSetVXSize(value);
            break;
        case 86:
            cmdSetVXRequest(2);
            cmdSetVXShape(value);
            break;
        case 90:
            cmdSetVXRequest(3);
            cmdSetVXPartition(value);
            break;
        case 87: {
            static const char* const names[] = {"torus", "mesh", "prefer_torus"};
            int n = 0;
            // Stores the position plus one, as torus() expects, which leaves 0 for a word not in
            // the table.
            for (int i = 0; i < 3; ++i)
                if (same(v, names[i])) n = i + 1;
            if (!n) MSG33(323, "2539-113 %1$s is not a valid vx_connection option. It is ignored.\n", value);
            s.vx_connection = n;
            break;
        }
        case 88:
            // Gives 1 for true, 2 for false and 0 for anything else, the states torus() writes
            // from.
            s.vx_rotate = same(v, "true") ? 1 : same(v, "false") ? 2 : 0;
            if (!s.vx_rotate) MSG33(324, "2539-114 %1$s is not a valid vx_rotate option. It is ignored.\n", value);
            break;
        case 91:
            cmdSetCoschedule(yes_no(v, 333, "2539-197  %1$s is not a valid coschedule option. It is ignored.\n"));
            break;
        case 92: read_requirements(v, file, 2); break;
        case 93: {
            const std::string l = lower(v);
            if (l == "yes" || l == "no" || l == "as_is") cmdSetSMT(l.c_str());
            else MSG33(337, "2539-024 %1$s is not a valid smt option. It is ignored.\n", value);
            break;
        }
        case 97: cmdSetAsLimit(value); break;
        case 98: cmdSetNprocLimit(value); break;
        case 99: cmdSetMemlockLimit(value); break;
        case 100: cmdSetLocksLimit(value); break;
        case 101: cmdSetNofileLimit(value); break;
        default:
            MSG33(222, "2539-143 The \"%1$s\" keyword in %2$s is not supported by the job builder.\n",
                  pairs[p].first.c_str(), file);
        }
    }
    if (!skeleton) {
        // Puts the builder back on the first step after the queue statements have moved it down
        // the chain.
        Step_Num = 1;
        std::istringstream in(text);
        std::string l;
        std::vector<std::string> script;
        while (std::getline(in, l))
            if (!l.empty() && l[0] != '#') script.push_back(l);
        // Replaces the earlier script as a whole. Lines that start with "#" are not in it, so the
        // file's interpreter line and statements are not written twice on the next save.
        First_Proc()->script_lines = script;
        // An NQS script runs as it stands.
        if (nqs && !saw_queue) {
            // realpath needs room for PATH_MAX bytes, 4096 on Linux. If it fails, the name is used
            // as it was given.
            char real[4096];
            cmdSetExecutable(::realpath(file, real) ? real : file);
        }
    }
    // This waits until all statements are read, because a network keyword can come after the
    // Requirements line that named the adapter.
    if (conv_fnx_user && found_adapter == 1) {
        const BuilderProc& cur = *BuilderProcs();
        if (!cur.mpi.protocol.empty() || !cur.rdmx.protocol.empty())
            MSG33(229,
                  "XEMSG150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a "
                  "network keyword in the job cmd file.\n",
                  "fnx_user");
        else if (builder_hooks.changed)
            builder_hooks.changed("confirm_fnx_user");
    }
    return 1;
}

// Returns 0 when the file cannot be opened or read or holds no statements, and 1 once its
// statements were applied.
int build_restore(const char* path, int skeleton) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        MSG33(210, "2539-131 Cannot open file %s errno=%d.  Using built-in defaults.\n", path, errno);
        return 0;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) return 0;
    MSG33(116, "Setting Job Builder fields from %1$s.\n", path);
    // Lines with characters outside ASCII are reported and left out.
    std::istringstream lines(all.str());
    std::string text, l;
    while (std::getline(lines, l)) {
        bool ascii = true;
        // The bytes must be unsigned for this test; as plain signed char, values above 127 are
        // negative and would not reach 0x80.
        for (unsigned char c : l)
            if (c >= 0x80) ascii = false;
        // A comment line, one that starts with "#" and has no "@", may hold any characters, since
        // it becomes neither a statement nor a script line.
        if (!ascii && !(l.size() > 0 && l[0] == '#' && l.find('@') == std::string::npos)) {
            MSG33(238, "2539-159 The input file contains non-ASCII characters,\n %1$s\nThis line will be ignored.\n",
                  l.c_str());
            continue;
        }
        text += l + "\n";
    }
    return builder_restore_text(text, path, skeleton);
}

// ---- submitting ----
std::string builder_temp_file(const char* directory) {
    // Names run like CON812.0.cmd and CON812.1.cmd for process 812. The file is left behind empty,
    // and removing it is up to the caller.
    for (int n = 0; n < 100000; ++n) {
        const std::string name =
            std::string(directory) + "/CON" + std::to_string(::getpid()) + "." + std::to_string(n) + ".cmd";
        // O_EXCL makes the test for an existing name and the creation one step, so two processes
        // cannot both get the same file.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        // A taken name is worth another number; any other error, such as a missing directory,
        // would hit the next name as well.
        if (errno != EEXIST) return "";
    }
    return "";
}

std::string submit_command(const char* path, bool temporary) {
    std::string command = "qwsubmit ";
    // Both words pass through shell_word because the command is handed on as one string.
    if (!temporary && !submit_cluster.empty()) command += "-X " + shell_word(submit_cluster) + " ";
    return command + shell_word(path);
}

namespace {
struct SubmitDone : Completion {
    // A copy, since the command may end long after the caller's path is gone.
    std::string path;
    bool temporary = false;
};
void submit_finished(Completion* c) {
    // The cast holds because cmdSubmit sets this routine just on a SubmitDone. The record is
    // released here, so the path must be used before the delete.
    SubmitDone* done = static_cast<SubmitDone*>(c);
    if (done->temporary) ::unlink(done->path.c_str());
    delete done;
    // With three submits running, the first two to end lower the count and the third refreshes the
    // list, once for all. The test for above zero keeps the count from going negative.
    if (cmd_Pending_Submits > 0 && --cmd_Pending_Submits == 0) JobRefresh();
}
}  // namespace

void cmdSubmit(const char* path, int quiet, int temporary) {
    if (!quiet) MSG33(99, "Submitting %1$s\n", path);
    // Ownership passes to submit_finished, which deletes the record; this function must not touch
    // it after the tkSystem call.
    SubmitDone* done = new SubmitDone;
    done->routine = submit_finished;
    done->path = path;
    done->temporary = temporary != 0;
    // Counted before the command starts, so the completion finds its own submit in the count
    // however soon it runs.
    ++cmd_Pending_Submits;
    tkSystem(submit_command(path, temporary != 0), done);
}

// From here on each way out must deal with the file: a failed save or a declined question removes
// it, and a submit leaves that to submit_finished.
void cmdBuildJob() {
    const std::string name = builder_temp_file();
    if (name.empty()) {
        MSG33(306, "2539-123 Unable to create a temporary file.\n");
        return;
    }
    if (!cmdSaveJob(name.c_str(), 1)) {
        ::unlink(name.c_str());
        return;
    }
    if (found_errors) {
        // Cleared so that the next build does not ask again about errors the user has already been
        // shown.
        found_errors = 0;
        // Holds the name by value, because the answer may come after this function has returned.
        auto go = [name] { cmdSubmit(name.c_str(), 1, 1); };
        if (builder_hooks.question)
            builder_hooks.question(catalog_text(34, 63, "Continue Submit"),
                                   catalog_text(34, 37,
                                                "Errors occurred during creation of cmd file.  Continue submit with "
                                                "errors?"),
                                   go, [name] { ::unlink(name.c_str()); });
        else
            go();
        return;
    }
    cmdSubmit(name.c_str(), 1, 1);
}

// ---- scripts and views ----
const std::string& monitor_temp_file() {
    // One file serves the whole run and each use overwrites the last. If creation fails the name
    // stays empty, so the next call tries again.
    static std::string name;
    if (name.empty()) {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/xqwrt_XXXXXX";
        const int fd = ::mkstemp(templ);
        if (fd >= 0) {
            ::close(fd);
            name = templ;
        }
    }
    return name;
}

// ok tells an empty file from one that could not be opened, as both give no lines.
std::vector<std::string> cmdViewJob(const char* path, bool* ok) {
    std::vector<std::string> lines;
    if (ok) *ok = false;
    if (!path || !*path) return lines;
    std::ifstream in(path);
    if (!in) return lines;
    // getline strips the newline and it is put back on each line, even on a last line that had
    // none in the file.
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    if (ok) *ok = true;
    return lines;
}

// When data is given it is written to the monitor's temporary file and read back from there, and
// path is not used; without data the file at path is read.
std::vector<std::string> cmdReadScriptFile(const char* path, const char* data, size_t length, bool* ok) {
    if (ok) *ok = false;
    std::string file = path ? path : "";
    if (data) {
        const std::string& temp = monitor_temp_file();
        if (temp.empty()) {
            xqwrt_dprintf(D_ALWAYS, 0, "Unable to create a temporary file.\n");
            return {};
        }
        // The file was made by this monitor; it is never reached through a link.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        // The open has no O_CREAT, so it also fails if the temporary file was removed since it was
        // made.
        if (fd < 0) {
            MSG33(187, "2539-079 Unable to save Script.  Error in creating tempfile\n");
            return {};
        }
        // The length bounds the copy, so data needs no terminating zero. The newline added below
        // completes a last line that lacks one.
        std::string text(data, length);
        if (text.empty() || text.back() != '\n') text += '\n';
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        // After a partial write nothing is returned and ok stays false, so a cut script is not
        // shown as if it were whole.
        if (done < text.size()) {
            MSG33(186, "2539-078 Entire Script may not have been saved.\n");
            return {};
        }
        file = temp;
    }
    return cmdViewJob(file.c_str(), ok);
}

int cmdGetScript(const char* path) {
    // A null path becomes an empty name, which cannot be opened, so it ends in the 0 below with
    // the present script untouched.
    std::ifstream in(path ? path : "");
    if (!in) return 0;
    std::vector<std::string> script;
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') script.push_back(l);
    // Makes the chain if there is none yet, so that First_Proc has a step to give.
    BuilderProcs();
    First_Proc()->script_lines = script;
    return 1;
}

