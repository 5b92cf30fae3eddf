// The keyword road: every keyword of the job command file and every field
// of qwq's and qwstatus's raw listings, each a row of one table run on one
// live cluster (KeywordRoad.h); and a source test that fails on a keyword
// of docs/job-command-file.md, or a field code of the raw listings, that no
// row checks.
//
// A new keyword or option joins with one row.  A row that a fault of today
// fails names the fault (known(...)); it is reported as an expected failure
// while it fails, and fails the test once it passes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <fstream>

#include "KeywordRoad.h"

namespace {

using qwroad::MachineField;
using qwroad::Row;

// ---- the known faults of today: their issue and item, or the row that found them ----

// (none today: a fault the road finds is named here, and its rows marked)

// ---- the cluster ----

// Four machines of four slots each under the backfill scheduler; the
// classes small, large and closed (which only nobody may use); consumable
// and floating resources (Gadgets is not scheduled by); the feature road
// everywhere and gpu on the second machine, which is also the only one in
// pool 2; an ethernet adapter on every machine; the custom metric 2; a
// step's image bounded by free memory and swap together (the machines may
// have no swap).
const char* const kNodeLines[] = {
    "\tfeature = road\n\tpool_list = 1\n",
    "\tfeature = road gpu\n\tpool_list = 1 2\n",
    "\tfeature = road\n\tpool_list = 1\n",
    "\tfeature = road\n\tpool_list = 1\n",
};

std::string machine_name(int i) { return i == 0 ? qwtest::this_host() : "127.0.0." + std::to_string(i + 1); }

// The rows lean on these numbers: 4 machines of 4 slots make the sixteen that
// total_tasks_beyond_cluster exceeds by one, blocks of three fit once on a machine, and the
// messages "4 machines cannot ..." count every node. A change here has to be carried into those
// rows.
qwtest::Road::Options cluster() {
    qwtest::Road::Options o;
    o.nodes = 4;
    o.slots = 4;
    o.scheduler = "BACKFILL";
    o.second_class = "large";
    o.debug = false;
    // The amounts are per machine. ConsumableMemory(1024) is what makes a request for 2 gb
    // impossible in resources_memory_too_much, and Scratch(10) leaves room for the rows that ask
    // for 1, 3 or 4.
    o.machine_resources = "ConsumableCpus(4) ConsumableMemory(1024) ConsumableVirtualMemory(2048) Scratch(10) Gadgets(3)";
    // ConsumableCpus and Gadgets are left out of SCHEDULE_BY_RESOURCES: the blocking row counts on
    // slots alone deciding, and machines_listed looks for the star behind Gadgets. The metric
    // command greps a file that does not exist, for which grep exits with 2, the value that %cm
    // and CustomMetric are checked against.
    o.config_extra =
        "QWRT_ADMIN = root\n"
        "CKPTGRID_ENABLEMENT = true\n"
        "SCHEDULE_BY_RESOURCES = ConsumableMemory ConsumableVirtualMemory Scratch Licenses\n"
        "FLOATING_RESOURCES = Licenses(4)\n"
        "CUSTOM_METRIC_COMMAND = /bin/grep -q x /nonexistent\n"
        "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n";
    // The default class stanza gives the limit of 3600 seconds that wall_clock_limit_of_class runs
    // into. The groups road and outsiders differ only in their users, root against nobody, so one
    // is accepted and the other refused for the same submitter.
    o.admin_extra =
        "default: type = class\n\twall_clock_limit = 3600\n"
        "closed: type = class\n\tinclude_users = nobody\n"
        "road: type = group\n\tinclude_users = root\n"
        "outsiders: type = group\n\tinclude_users = nobody\n";
    // The class line and the machine stanzas already stand in the generated admin file, so they
    // are changed in place here; text added through admin_extra could not reach inside them.
    o.before_daemons = [](const qwtest::ScratchTree& tree) {
        std::string admin = tree.read("Qwrt_admin");
        // The class closed gets slots on the machines like the other two. Without them
        // class_not_for_user could be refused because no machine offers the class, which is the
        // message class_unknown checks, and not because of the user.
        admin = qwroad::replace_all(admin, "\tclass = small(4) large(4)", "\tclass = small(4) large(4) closed(4)");
        // The count equals o.nodes and the length of kNodeLines; a cluster of more machines needs
        // a line in that array for each of them.
        for (int i = 0; i < 4; ++i) {
            const std::string head = machine_name(i) + ": type = machine\n";
            const std::size_t at = admin.find(head);
            // A machine without a stanza of its own is passed over and gets neither features,
            // pools nor an adapter; the rows on gpu, pool 2 and the networks would then show it.
            if (at == std::string::npos) continue;
            // Inserted straight after the heading, so the lines belong to this machine's stanza
            // whatever follows it. The adapter name must match the stanza appended below, such as
            // road-lo-2 for index 2.
            admin.insert(at + head.size(),
                         std::string(kNodeLines[i]) + "\tadapter_stanzas = road-lo-" + std::to_string(i) + "\n");
            admin += "road-lo-" + std::to_string(i) +
                     ": type = adapter\n\tadapter_name = lo\n\tnetwork_type = ethernet\n\tinterface_address = 127.0.0." +
                     std::to_string(i + 1) + "\n";
        }
        qwroad::put(tree.path("Qwrt_admin"), admin);
    };
    return o;
}

// ---- the rows ----

// A limit statement: its keyword, kind (t time, b bytes, n count), the
// resource of the program's limits it sets (-1: none), the hard and soft
// values, and the names /proc/self/limits and qwq -l give it.
struct LimitCase {
    const char* keyword;
    char kind;
    int resource;
    // In seconds, bytes or a plain count according to kind. Both are kept as numbers because one
    // value is written out in three forms: for the statement, for the long listing and for the
    // program's own limits.
    long long hard, soft;
    // Empty for a limit the program cannot find among its own; table() then checks the listing
    // alone.
    const char* proc;
    const char* label;
};

// A value as the job command file takes it: times as [[hh:]mm:]ss, sizes
// in the largest unit that holds them whole.
std::string limit_value(char kind, long long v) {
    // Times come out with unpadded hours, 3000 as "0:50:00", and sizes with a unit, 512 * 2^20 as
    // "512 mb".
    char buf[64];
    if (kind == 't') {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", v / 3600, v / 60 % 60, v % 60);
        return buf;
    }
    if (kind == 'b') {
        static const char* const units[] = {"gb", "mb", "kb"};
        static const int shifts[] = {30, 20, 10};
        // The units are tried from the largest down, so 2^30 becomes "1 gb" and not "1024 mb".
        // Zero divides by everything and is kept out by the first test; it falls through to the
        // plain "0", as does a size that is no whole number of kb. Both can come up when a limit
        // is lowered to the process's own.
        for (int i = 0; i < 3; ++i)
            if (v && v % (1LL << shifts[i]) == 0) return std::to_string(v >> shifts[i]) + " " + units[i];
    }
    return std::to_string(v);
}

// A value as qwq -l lists it.
std::string limit_listed(char kind, long long v) {
    // The hours are padded here, unlike in limit_value: 3600 is submitted as "1:00:00" and
    // expected back as "01:00:00 (3600 seconds)". Sizes are expected in bytes whatever unit they
    // were given in.
    char buf[64];
    if (kind == 't') {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld (%lld seconds)", v / 3600, v / 60 % 60, v % 60, v);
        return buf;
    }
    return kind == 'b' ? std::to_string(v) + " bytes" : std::to_string(v);
}

// Both tests call this, the source test without a cluster, so nothing here may need a running
// daemon. Names that depend on the cluster or the job stay as marks such as @N1 or @S and are put
// in when a row runs. The rows do depend on the clock and on this process's limits, through
// startdate_in and getrlimit.
std::vector<Row> table() {
    std::vector<Row> rows;
    // The reference points into the vector and is good only until the next add, which may move the
    // rows. Each use below finishes its chain, or its turn of a loop, before another row is added.
    auto add = [&](Row r) -> Row& {
        rows.push_back(std::move(r));
        return rows.back();
    };

    // The plain job: every default as the docs give it, and the fields of
    // the raw listing that a single cluster without a torus machine leaves
    // empty.
    add(Row("plain"))
        .listed("Step Type: Serial")
        .listed("Status: Running")
        .listed("Owner: root")
        .listed("Step Name: 0")
        .listed("Class: small")
        .listed("Queuewright Group: No_Group")
        .listed("Shell: /bin/sh")
        .listed("In: /dev/null")
        .listed("Out: @D/out")
        .listed("Err: @D/err")
        .listed("Initial Working Dir: @D")
        .listed("Notifications: Never")
        .listed("User Priority: 50")
        .listed("Checkpointable: no")
        .listed("Restart: yes")
        .listed("Node Usage: shared")
        .listed("Virtual Image Size: 0 bytes")
        .listed("Submitting Host: @H")
        .listed("Schedd Host: @H")
        .listed("~Allocated Host: (@H|@N1|@N2|@N3)\n")
        .listed("~Queue Date: [A-Z][a-z][a-z] ")
        .listed("~Dispatch Time: [A-Z][a-z][a-z] ")
        .listed("Completion Date:")
        .listed("Completion Code:")
        .listed("Favored Job: No")
        .listed("Reservation ID:")
        .listed("Dependency:")
        .listed("Min Processors:")
        .listed("Max Processors:")
        .listed("Job Queue Key:")
        .listed("~System Priority: [0-9-]+\n")
        .listed_x("System Priority:")
        .listed_x("~Job Queue Key: [0-9]{6}\n")
        .and_lists("qwq", {"-f", "%id", "%o", "%c"}, {"~Step Id +Owner +Class", "~@S +root +small"})
        .and_lists("qwstatus", {"-f", "%n", "%a", "%mt"}, {"~Name +Arch +MaxT", "~@N1 +@ARCH +4"})
        .shows("%id", "@S")
        .shows("%o", "root")
        .shows("%st", "R")
        .shows("%sn", "0")
        .shows("%dq", "@TIME")
        .shows("%dd", "@TIME")
        .shows("%dc", "")
        .shows("%cc", "")
        .shows("%dh", "")
        .shows("%p", "50")
        .shows("%is", "0")
        .shows("%jt", "Serial")
        .shows("%nh", "1")
        .shows("%nw", "0")
        .shows("%c", "small")
        .shows("%gl", "No_Group")
        .shows("%a", "")
        .shows("%h", "~^(@H|@N1|@N2|@N3)$")
        .shows("%R", "")
        .shows("%fj", "No")
        .shows("%X", "")
        .shows("%Xs", "")
        .shows("%Xk", "")
        .shows("%Xu", "")
        .shows("%Xf", "")
        .shows("%VX", "")
        .shows("%PT", "")
        .shows("%BB", "")
        .shows("%BS", "")
        .found("pwd=@D")
        .found("shell=@SH")
        .found("stdin=")
        .found("uid=0")
        .found("env:QW_STEP_ID=@S")
        .found("env:QW_JOB_NAME=@J")
        .found("env:QW_STEP_OWNER=root")
        .found("env:QW_STEP_INITDIR=@D")
        .found("env:QW_STEP_CLASS=small")
        .found("env:QW_TASK_ID=0")
        .found("env:QW_TOTAL_TASKS=1")
        .found("env:HOME=/root")
        .found("env:USER=root")
        .found("env:LOGNAME=root")
        .found("env:PATH=/usr/local/bin:/usr/bin:/bin")
        .file("out", "probe-out")
        .file("err", "probe-err")
        .recorded("owner=root")
        .recorded("s0=0,small,No_Group,,Completed,completed,,exit:0,1,")
        .summarised("Class: small");
    add(Row("unix_group")).listed("Unix Group: root").shows("%gu", "root");
    // qwq -r takes a job list after its categories.
    add(Row("raw_job_list")).and_lists("qwq", {"-r", "%id", "@J"}, {"~^@S\n$"});
    // The long listing's values of a plain step that the rows above leave
    // out: without job_name the job's name is its identifier.
    add(Row("listing_values"))
        .listed("Job Name: @J")
        .listed("Structure Version: 10")
        .listed("Preemptable: yes")
        .listed("Preempt Wait Count: 0")
        .listed("Requirements:")
        .shows("%jn", "@J")
        .found("env:QW_JOB_NAME=@J");
    // What a running step holds of a consumable resource over all its
    // machines and tasks, and where its tasks run.
    add(Row("step_consumables"))
        .with("job_type = parallel")
        .with("node = 2")
        .with("tasks_per_node = 2")
        .with("resources = ConsumableCpus(1)")
        .with_tasks(4)
        .listed("Step Cpus: 4")
        .listed("Num Task Inst: 4")
        .listed("~Task Instance: (@H|@N1|@N2|@N3):3\n");

    // executable, arguments and the files.
    add(Row("executable_arguments"))
        .with("executable = @D/probe.sh")
        .with("arguments = one two three")
        .listed("Cmd: @D/probe.sh")
        .listed("Args: one two three")
        .found("zero=@D/probe.sh")
        .found("args=one two three");
    // The arguments split as the shell splits them: quotes keep blanks, and
    // a backslash within double quotes stays before a character it does
    // not quote.
    add(Row("arguments_quoted"))
        .with("executable = @D/probe.sh")
        .with("arguments = 'two words' \"a\\|b\" c\\ d")
        .listed("Args: 'two words' \"a\\|b\" c\\ d")
        .found("argc=3")
        .found("args=two words a\\|b c d");
    // The two streams carry different texts, so output and error written to each other's files
    // would fail the row.
    add(Row("input_output_error"))
        .with("input = @D/in")
        .with("output = @D/o.txt")
        .with("error = @D/e.txt")
        .listed("In: @D/in")
        .listed("Out: @D/o.txt")
        .listed("Err: @D/e.txt")
        .found("stdin=line of input")
        .file("o.txt", "probe-out")
        .file("e.txt", "probe-err");
    // Relative names are looked for in the step's initial directory, and the input is read from
    // there too; the row initialdir shows the same with a directory other than @D.
    add(Row("files_relative"))
        .with("input = in")
        .with("output = rel.out")
        .with("error = rel.err")
        .found("stdin=line of input")
        .file("rel.out", "probe-out")
        .file("rel.err", "probe-err");
    // With the usual statements dropped only the two given here remain, and all three files fall
    // back to /dev/null. The empty stdin shows that the program really read from there.
    add(Row("files_default"))
        .no_defaults()
        .with("initialdir = @D")
        .with("class = small")
        .listed("In: /dev/null")
        .listed("Out: /dev/null")
        .listed("Err: /dev/null")
        .found("stdin=");
    // The relative output name has to follow the initial directory: rel.out is expected in sub,
    // not in the directory the other rows use.
    add(Row("initialdir"))
        .with("initialdir = @D/sub")
        .with("output = rel.out")
        .listed("Initial Working Dir: @D/sub")
        .found("pwd=@D/sub")
        .found("env:QW_STEP_INITDIR=@D/sub")
        .file("sub/rel.out", "probe-out");
    // The listing may give the directory as written or made absolute, hence the optional part of
    // the pattern. What the program finds as its working directory has no such choice.
    add(Row("initialdir_relative"))
        .with("initialdir = sub")
        .with("output = rel.out")
        .listed("~Initial Working Dir: (@D/)?sub\n")
        .found("pwd=@D/sub")
        .file("sub/rel.out", "probe-out");
    // The statement is taken out rather than given another value, so the directory must come from
    // the default, and that has to be @D again.
    add(Row("initialdir_default")).without("initialdir").listed("Initial Working Dir: @D").found("pwd=@D");
    // @BASH is the path of /bin/bash with links resolved, so the check holds on systems where /bin
    // is itself a link.
    add(Row("shell")).with("shell = /bin/bash").listed("Shell: /bin/bash").found("shell=@BASH");

    // class, group, account, comment, names.
    add(Row("class"))
        .with("class = large")
        .listed("Class: large")
        .shows("%c", "large")
        .found("env:QW_STEP_CLASS=large")
        .recorded("s0=0,large,")
        .summarised("Class: large");
    add(Row("class_unknown"))
        .with("class = nosuch")
        .refused("Class \"nosuch\" is not offered by any machine of the cluster.");
    add(Row("class_unknown_why")).with("class = nosuch").never_runs("~nosuch");
    // The class exists and has slots on every machine; what shuts the step out is its
    // include_users line. The user's name is left open in the pattern.
    add(Row("class_not_for_user")).with("class = closed").refused("~Class \"closed\" is not valid for user \"[^\"]+\"\\.");
    // The group road lists root as its user, and the rows run as root, as the plain row's owner
    // shows. The name is followed from the statement through both listings into the accounting
    // record and the summary.
    add(Row("group"))
        .with("group = road")
        .listed("Queuewright Group: road")
        .shows("%gl", "road")
        .recorded("s0=0,small,road,")
        .summarised("Group: road");
    add(Row("group_not_for_user"))
        .with("group = outsiders")
        .refused("~Group \"outsiders\" is not valid for user \"[^\"]+\"\\.");
    // In the accounting record the account stands after the class and the group; the plain row has
    // an empty place there, "small,No_Group,,".
    add(Row("account_no"))
        .with("account_no = acct42")
        .listed("Account: acct42")
        .shows("%a", "acct42")
        .recorded("s0=0,small,No_Group,acct42,")
        .summarised("Account: acct42");
    // The value holds a comma and blanks on purpose: it must come back whole, not split as a list
    // or cut at the first word.
    add(Row("comment")).with("comment = a comment, with blanks").listed("Comment: a comment, with blanks");
    // The given name takes the place of the job's identifier, which listing_values expects in the
    // same listing and variable when no name is given.
    add(Row("job_name"))
        .with("job_name = road_jn")
        .listed("Job Name: road_jn")
        .shows("%jn", "road_jn")
        .found("env:QW_JOB_NAME=road_jn")
        .recorded("jobname=road_jn")
        .summarised("Job Name: road_jn");
    add(Row("job_name_bad")).with("job_name = a.b").refused("job_name: \"a.b\" is not a name (no blanks or dots)");
    add(Row("step_name"))
        .with("step_name = first")
        .listed("Step Name: first")
        .shows("%sn", "first")
        .recorded("s0=first,small,");
    // The queue statement closes the first step, so the second step_name belongs to a new step and
    // does not merely replace the first. The clash is within one job; rows of different jobs use
    // the name "a" freely.
    add(Row("step_name_twice"))
        .with("step_name = a")
        .with("queue")
        .with("step_name = a")
        .refused("two steps are named \"a\"");

    // job_type, node and tasks.
    add(Row("job_type_serial")).with("job_type = serial").listed("Step Type: Serial").shows("%jt", "Serial");
    // Two machines of two tasks make the four that with_tasks and QW_TOTAL_TASKS expect. The
    // record must name exactly two machines, joined by a plus sign, each with two numbers behind
    // it.
    add(Row("job_type_parallel"))
        .with("job_type = parallel")
        .with("node = 2")
        .with("tasks_per_node = 2")
        .with_tasks(4)
        .listed("Step Type: General Parallel")
        .shows("%jt", "General Parallel")
        .shows("%nh", "2")
        .found("env:QW_TOTAL_TASKS=4")
        .found("#nodes=2")
        .recorded("~s0=[^ ]*/[0-9]+/[0-9]+\\+[^ ]*/[0-9]+/[0-9]+ ");
    // A single number sets the least and the most nodes alike, so minimum, maximum and actual are
    // all 2. No task count is given and one task runs on each machine, two in all.
    add(Row("node_section"))
        .with("job_type = parallel")
        .with("node = 2")
        .with_tasks(2)
        .listed("Node minimum : 2")
        .listed("Node maximum : 2")
        .listed("Node actual : 2")
        .listed("~Allocated Hosts : (@H|@N1|@N2|@N3)")
        .listed("~\\+ (@H|@N1|@N2|@N3)");
    // The scheduler may settle on either number of machines, depending on what the rows beside it
    // leave free, so the patterns take 2 or 3 and the row waits for the lower count of tasks.
    add(Row("node_range"))
        .with("job_type = parallel")
        .with("node = 2,3")
        .with_tasks(2)
        .shows("%nh", "~^[23]$")
        .found("~env:QW_TOTAL_TASKS=[23]\n");
    add(Row("node_zero")).with("node = 0").refused("node: node is min[,max], counts from 1");
    // The first number is the minimum: 3,2 is refused rather than put in order.
    add(Row("node_backwards")).with("node = 3,2").refused("node: the most nodes are fewer than the least");
    // Task numbers start at 0, so the last of three tasks finds 2. Without a node statement they
    // all share one machine, where four slots are enough for them.
    add(Row("tasks_per_node"))
        .with("job_type = parallel")
        .with("tasks_per_node = 3")
        .with_tasks(3)
        .found("env:QW_TOTAL_TASKS=3")
        .found("env:QW_TASK_ID=2")
        .found("#nodes=1");
    // Five does not divide evenly over two machines; the count must still come out whole, with 4
    // as the highest task number.
    add(Row("total_tasks"))
        .with("job_type = parallel")
        .with("node = 2")
        .with("total_tasks = 5")
        .with_tasks(5)
        .found("env:QW_TOTAL_TASKS=5")
        .found("env:QW_TASK_ID=4")
        .found("#nodes=2");
    add(Row("total_tasks_zero")).with("total_tasks = 0").refused("total_tasks: total_tasks is a count from 1");
    // One task more than the cluster's sixteen slots.
    add(Row("total_tasks_beyond_cluster"))
        .with("job_type = parallel")
        .with("total_tasks = 17")
        .never_runs("~Not enough [a-z ]+ to start step @S");
    // More tasks than any machine runs: refused before anything is sized
    // from the count.
    add(Row("total_tasks_past_a_machine"))
        .with("job_type = parallel")
        .with("total_tasks = 2147483647")
        .refused("total_tasks: 2147483647 tasks over 1 machine(s) are more than 4096 on one machine");
    // 4097 is the first count past the bound of 4096, so the row would notice a limit that is off
    // by one.
    add(Row("tasks_per_node_past_a_machine"))
        .with("job_type = parallel")
        .with("tasks_per_node = 4097")
        .refused("tasks_per_node: a machine runs at most 4096 tasks of a step");
    // Blocks of three on machines of four slots: a machine holds one block,
    // whatever the other rows leave free, so the two blocks go to two
    // machines (the cluster does not schedule by its CPUs).
    add(Row("blocking"))
        .with("job_type = parallel")
        .with("blocking = 3")
        .with("total_tasks = 6")
        .with_tasks(6)
        .found("#nodes=2")
        .found("env:QW_TOTAL_TASKS=6");
    // Four tasks in blocks of two need no particular spread, so only the listing is checked here
    // and the placement is left to the row blocking.
    add(Row("blocking_listed"))
        .with("job_type = parallel")
        .with("blocking = 2")
        .with("total_tasks = 4")
        .with_tasks(4)
        .listed("Blocking : 2")
        .listed("Total Tasks : 4");
    // One machine may take it: the tasks are packed onto it, whatever room
    // the other rows leave on the others.
    add(Row("blocking_unlimited"))
        .with("job_type = parallel")
        .with("blocking = unlimited")
        .with("total_tasks = 3")
        .with("requirements = (Machine == \"@N3\")")
        .with_tasks(3)
        .found("#nodes=1");
    // Each pair of brackets is the set of tasks for one machine: 0 and 1 together and 2 apart make
    // three tasks on two machines, without node or total_tasks statements.
    add(Row("task_geometry"))
        .with("job_type = parallel")
        .with("task_geometry = {(0,1) (2)}")
        .with_tasks(3)
        .listed("Task_geometry: {(0,1) (2)}")
        .found("env:QW_TOTAL_TASKS=3")
        .found("#nodes=2");
    add(Row("task_geometry_bad")).with("task_geometry = (0,1)").refused("For Task Geometry, the expression must start with a \"{\".");
    // No task count is expected here; the check is on the step type, and on the step's identifier
    // under QWRT_STEP_ID, where the plain row reads it from QW_STEP_ID.
    add(Row("job_type_mpich"))
        .with("job_type = MPICH")
        .with("node = 2")
        .listed("Step Type: MPICH Parallel")
        .shows("%jt", "MPICH Parallel")
        .found("~env:QWRT_STEP_ID=@S\n");
    add(Row("job_type_bad")).with("job_type = pvm3").refused("\"pvm3\" is not a valid job type option");
    add(Row("node_usage_not_shared")).with("node_usage = not_shared").listed("Node Usage: not_shared");
    add(Row("node_usage_slice")).with("node_usage = slice_not_shared").listed("Node Usage: slice_not_shared");

    // Requirements and preferences over the machines' attributes.
    struct Requirement {
        const char* name;
        const char* expression;
        const char* host;  // the only machine that may run it, or null
        // Text for known() while the requirement fails for a named fault; null in the entries
        // below, so none of them is marked.
        const char* fault;
    };
    // The rows that name a host are built so that one machine is left: gpu and pool 2 occur only
    // in the second line of kNodeLines, req_machine_not shuts out the other three, and req_or and
    // req_set pair a machine that exists with one that does not. The others hold on every machine
    // and show that the attribute is known and compared.
    const Requirement requirements[] = {
        {"req_cpus", "(Cpus >= 1)", nullptr, nullptr},
        {"req_loadavg", "(LoadAvg < 10000)", nullptr, nullptr},
        {"req_arch", "(Arch == \"@ARCH\")", nullptr, nullptr},
        {"req_opsys", "(OpSys == \"Linux\")", nullptr, nullptr},
        {"req_memory", "(Memory > 1)", nullptr, nullptr},
        {"req_total_memory", "(TotalMemory >= Memory)", nullptr, nullptr},
        {"req_large_page_memory", "(LargePageMemory >= 0)", nullptr, nullptr},
        {"req_disk", "(Disk > 1)", nullptr, nullptr},
        {"req_machine", "(Machine == \"@N2\")", "@N2", nullptr},
        {"req_machine_not", "(Machine != \"@H\") && (Machine != \"@N1\") && (Machine != \"@N2\")", "@N3", nullptr},
        {"req_feature", "(Feature == \"gpu\")", "@N1", nullptr},
        {"req_pool", "(Pool == 2)", "@N1", nullptr},
        {"req_version", "(QW_Version != \"\")", nullptr, nullptr},
        {"req_connectivity", "(Connectivity >= 0)", nullptr, nullptr},
        {"req_and", "(Arch == \"@ARCH\") && (OpSys == \"Linux\") && (Memory >= 1)", nullptr, nullptr},
        {"req_or", "(Machine == \"no_such_machine\") || (Machine == \"@N3\")", "@N3", nullptr},
        {"req_compare", "(Cpus > 0) && (Cpus <= 100000) && (LoadAvg >= 0) && (Cpus != 0)", nullptr, nullptr},
        {"req_set", "(Machine == {\"@N2\" \"no_such_machine\"})", "@N2", nullptr},
    };
    for (const Requirement& r : requirements) {
        Row& row = add(Row(r.name)).with(std::string("requirements = ") + r.expression);
        // With one possible machine the allocated host can be checked in both listings. Otherwise
        // any of the four may be taken, and the row asks only that the step runs.
        if (r.host) row.listed(std::string("Allocated Host: ") + r.host).shows("%h", r.host);
        if (r.fault) row.known(r.fault);
    }
    add(Row("requirements_listed")).with("requirements = (Cpus >= 1)").listed("Requirements: (Cpus >= 1)");
    // This row checks the count of machines and the next one the reason given for all four; the
    // request is the same in both.
    add(Row("req_never"))
        .with("requirements = (Cpus > 100000)")
        .never_runs("Not enough machines to start step @S, available = 0, needed = 1");
    add(Row("req_never_why"))
        .with("requirements = (Cpus > 100000)")
        .never_runs("~4 machines cannot be used: REQUIREMENTS not met\\.");
    // The column counts from 1 over the text as quoted in the message: "(Arch ==" has 8
    // characters, so the missing operand is expected at 9, just past the end.
    add(Row("req_bad"))
        .with("requirements = (Arch == ")
        .refused("requirements: \"(Arch ==\" is not a valid expression (an operand is expected at column 9)");
    // Again just past the end: the expression has 17 characters, quotes included, and the bracket
    // is missed at column 18.
    add(Row("req_bad_paren"))
        .with("requirements = (Arch == \"x86_64\"")
        .refused("requirements: \"(Arch == \"x86_64\"\" is not a valid expression (')' is expected at column 18)");
    // A preference may be passed over when its machine is busy, and the other rows run at the same
    // time, so the host is not checked, only that the expression is kept and listed.
    add(Row("preferences"))
        .with("preferences = (Machine == \"@N3\")")
        .listed("Preferences: (Machine == \"@N3\")");
    add(Row("preferences_cpus")).with("preferences = (Cpus >= 1)");

    // Consumable resources.
    add(Row("resources_memory_mb")).with("resources = ConsumableMemory(100 mb)").listed("Resources: ConsumableMemory(100 mb)");
    // The two forms are the same amount, 100 * 1048576 = 104857600 bytes; the row accepts either.
    add(Row("resources_memory_used"))
        .with("resources = ConsumableMemory(100 mb)")
        .listed("~Step Real Memory: (100 mb|104857600 bytes)\n");
    // A bare number counts in megabytes and is listed with its unit.
    add(Row("resources_memory_plain"))
        .with("resources = ConsumableMemory(100)")
        .listed("Resources: ConsumableMemory(100 mb)");
    // 2 gb are 2048 mb against the 1024 each machine has, and ConsumableMemory is among the
    // resources scheduled by, so no machine ever has enough, however idle it is.
    add(Row("resources_memory_too_much"))
        .with("resources = ConsumableMemory(2 gb)")
        .never_runs("~machines? do(es)? not have enough consumable resources\\.");
    add(Row("resources_virtual_memory"))
        .with("resources = ConsumableVirtualMemory(200 mb)")
        .listed("Resources: ConsumableVirtualMemory(200 mb)");
    // The same amount in either form: 200 * 1048576 = 209715200 bytes.
    add(Row("resources_virtual_memory_used"))
        .with("resources = ConsumableVirtualMemory(200 mb)")
        .listed("~Step Virtual Memory: (200 mb|209715200 bytes)\n");
    // The cluster does not schedule by ConsumableCpus, so this row checks the listing of the
    // request and says nothing of its effect on placement.
    add(Row("resources_cpus")).with("resources = ConsumableCpus(2)").listed("Resources: ConsumableCpus(2)");
    add(Row("resources_machine")).with("resources = Scratch(4)").listed("Resources: Scratch(4)");
    // The pool of four is shared by the whole cluster, and one taken leaves the 3 expected here.
    // The rows run side by side, so another row that asks for Licenses could change this number.
    add(Row("resources_floating"))
        .with("resources = Licenses(1)")
        .listed("Resources: Licenses(1)")
        .and_lists("qwstatus", {"-F"}, {"~Licenses +3 +4"});
    add(Row("node_resources")).with("node_resources = Scratch(3)").listed("Node Resources: Scratch(3)");
    // The same resource may be asked for per task or per node, not both; either statement alone is
    // accepted in the rows above.
    add(Row("resources_both_ways"))
        .with("resources = Scratch(1)")
        .with("node_resources = Scratch(1)")
        .refused("The consumable resource \"Scratch\" is specified by both the \"resources\" and \"node_resources\" "
                 "statements.");
    add(Row("resources_bad")).with("resources = Scratch").refused("resources: resources are Name(amount) items");

    // Dependencies between the steps of one job.
    add(Row("dependency_met"))
        .with("step_name = a")
        .with("queue")
        .with("step_name = b")
        .with("dependency = (a == 0)")
        .checks_step(1)
        .listed("Dependency: (a == 0)")
        .listed("0:Status: Completed")
        .listed("0:Completion Code: 0")
        .listed("0:~Completion Date: [A-Z][a-z][a-z] ")
        .shows("0:%st", "C")
        .shows("0:%cc", "0")
        .shows("0:%dc", "@TIME")
        .recorded("s0=a,small,No_Group,,Completed,completed,,exit:0,")
        .recorded("s1=b,small,No_Group,,Completed,completed,,exit:0,");
    // The second step is looked at while the first has not ended, so its state is NQ and the
    // reason repeats the expression. The command given to then() does nothing itself.
    add(Row("dependency_waits"))
        .with("step_name = a")
        .with("queue")
        .with("step_name = b")
        .with("dependency = (a == 0)")
        .checks_step(1)
        .waits("The following dependency expression is associated with this job step: (a == 0)")
        .shows("%st", "NQ")
        .then("true");
    // The first step ends with 0, so (a != 0) can no longer come true and the second is recorded
    // as not run. The blank in "Not Run" is written %20 in the record.
    add(Row("dependency_never"))
        .with("step_name = a")
        .with("queue")
        .with("step_name = b")
        .with("dependency = (a != 0)")
        .recorded("s1=b,small,No_Group,,Not%20Run,not_run,");
    // A completion code is the step's wait status: exit 3 is 768.
    add(Row("dependency_exit_code"))
        .with("step_name = s0")
        .with("executable = @D/exit3.sh")
        .with("queue")
        .with("step_name = s1")
        .with("executable = @D/probe.sh")
        .with("dependency = (s0 == 3)")
        .checks_step(1)
        .listed("0:Completion Code: 768")
        .shows("0:%cc", "768")
        .recorded("s0=s0,small,No_Group,,Completed,completed,,exit:3,")
        .recorded("s1=s1,small,No_Group,,Completed,completed,,exit:0,");
    // The value 0 meets both bounds, >= 0 and < 1, so the step runs; this covers the ordering
    // operators and && on one step.
    add(Row("dependency_compare"))
        .with("step_name = a")
        .with("queue")
        .with("step_name = b")
        .with("dependency = (a >= 0) && (a < 1)")
        .checks_step(1)
        .recorded("s1=b,small,No_Group,,Completed,");
    // Steps are counted from 0, so the third one, c, is step 2 here and s2 in the record.
    add(Row("dependency_and"))
        .with("step_name = a")
        .with("queue")
        .with("step_name = b")
        .with("queue")
        .with("step_name = c")
        .with("dependency = (a == 0) && (b == 0)")
        .checks_step(2)
        .recorded("s2=c,small,No_Group,,Completed,");
    // The first half is false, as a ends with 0, and the second is true: one side has to be
    // enough.
    add(Row("dependency_or"))
        .with("step_name = a")
        .with("queue")
        .with("step_name = b")
        .with("queue")
        .with("step_name = c")
        .with("dependency = (a == 1) || (b == 0)")
        .checks_step(2)
        .recorded("s2=c,small,No_Group,,Completed,");

    // Networks and adapters.
    add(Row("network_mpi"))
        .with("job_type = parallel")
        .with("node = 2")
        .with("network.mpi = ethernet,shared,ip")
        .with_tasks(2)
        .listed("~Adapter Requirement: .*ethernet");
    // The network is given by the adapter's name, lo from the adapter stanzas, where the row above
    // gives its type, ethernet.
    add(Row("network_rdmx")).with("network.rdmx = lo,not_shared,ip").listed("~Adapter Requirement: .*lo");
    add(Row("network_mpi_rdmx"))
        .with("network.mpi_rdmx = ethernet,shared,ip,instances=2")
        .listed("~Adapter Requirement: .*ethernet");
    // The cluster's adapters are all lo of type ethernet, so ib0 is found nowhere and the step
    // stays waiting. The wording of the shortage is left open between machines and initiators.
    add(Row("network_absent"))
        .with("network.mpi = ib0,shared,us")
        .never_runs("~Not enough (machines|class initiators) to start step @S");
    add(Row("network_absent_why"))
        .with("network.mpi = ib0,shared,us")
        .never_runs("~4 machines cannot meet the adapter requirement\\.");
    // The message lists every word the statement takes after the network; "fast" is none of them,
    // while "ethernet" in front is accepted.
    add(Row("network_bad"))
        .with("network.mpi = ethernet,fast")
        .refused("\"fast\" is not shared, not_shared, ip, us, low, average, high, instances=N or rcxtblocks=N");

    // Holds and start dates.
    add(Row("hold_user"))
        .with("hold = user")
        .waits("Step state : User Hold")
        .listed("Status: User Hold")
        .shows("%st", "H")
        .then("qwhold -r @J")
        .recorded("Completed");
    // Releasing a system hold takes the extra -s, which the user hold above does without. The
    // completed step shows that the release had effect.
    add(Row("hold_system"))
        .with("hold = system")
        .waits("Step state : System Hold")
        .shows("%st", "S")
        .then("qwhold -s -r @J")
        .recorded("Completed");
    // Both holds at once have a state of their own, HS in the raw listing, and not one of the two
    // letters used above.
    add(Row("hold_usersys")).with("hold = usersys").waits("Step state : User & System Hold").shows("%st", "HS");
    add(Row("hold_bad")).with("hold = later").refused("hold: hold is user, system or usersys");
    {
        // Filled by startdate_in together with the text of the date, so the statement and the
        // expected %dh come from one reading of the clock and cannot fall into different minutes.
        std::time_t later = 0;
        const std::string far = qwroad::startdate_in(3 * 86400, &later);
        add(Row("startdate_later"))
            .with("startdate = " + far)
            .waits("~The job is being held until ")
            .listed("Status: Deferred")
            .listed("~Hold Job Until: [A-Z][a-z][a-z] ")
            .shows("%st", "D")
            .shows("%dh", qwroad::raw_minute(later));
        // The date is a mark and not worked out here: this table is built before the jobs go in,
        // and a minute counted from now could be partly gone by the time the row is submitted.
        add(Row("startdate_soon")).with("startdate = @IN60S").waits("~The job is being held until ").then("true");
        // An hour ago is no error: the step is free to start at once and completes.
        add(Row("startdate_past")).with("startdate = " + qwroad::startdate_in(-3600)).recorded("Completed");
        // The other form of a date, month first. The raw listing gives its dates in this form too,
        // so the same text comes back.
        add(Row("startdate_us_form"))
            .with("startdate = 12/31/2037 23:00")
            .waits("~The job is being held until ")
            .shows("%dh", "12/31/2037 23:00");
        add(Row("startdate_bad")).with("startdate = tomorrow").refused("startdate: startdate is YYYY-MM-DD HH:MM[:SS]");
    }

    // Priority, environment, notification.
    add(Row("user_priority")).with("user_priority = 70").listed("User Priority: 70").shows("%p", "70");
    // 101 is the first number past the range.
    add(Row("user_priority_bad")).with("user_priority = 101").refused("user_priority: user_priority is a number from 0 to 100");
    // Semicolons part the settings, so the blank in "two words" stays in the value. A program must
    // not be misled about its task number: QW_TASK_ID=99 is given, and 0 has to be found.
    add(Row("environment"))
        .with("environment = ROAD_A=1; ROAD_B=two words; QW_TASK_ID=99")
        .found("env:ROAD_A=1")
        .found("env:ROAD_B=two words")
        .found("env:QW_TASK_ID=0")
        .listed_x("~Env: .*ROAD_A=1");
    // COPY_ALL hands the program the environment qwsubmit ran in, $NAME
    // one variable of it (qwsubmit runs with LANG=C and QWRT_CONFIG).
    add(Row("environment_copy_all"))
        .with("environment = COPY_ALL")
        .found("env:LANG=C")
        .found("~env:QWRT_CONFIG=.+");
    // $LANG takes the value from the submitting environment, C, and stands beside an ordinary
    // setting in the same statement.
    add(Row("environment_variable"))
        .with("environment = $LANG; ROAD_C=3")
        .found("env:LANG=C")
        .found("env:ROAD_C=3");
    // A name may not begin with a digit; the message quotes the name alone, without its value.
    add(Row("environment_bad")).with("environment = 1X=2").refused("environment: \"1X\" is not a variable name");
    // The word as the statement takes it, and as the listing shows it with a capital.
    const std::pair<const char*, const char*> notifications[] = {
        {"always", "Always"}, {"error", "Error"}, {"start", "Start"}, {"never", "Never"}, {"complete", "Complete"}};
    for (const auto& n : notifications)
        add(Row(std::string("notification_") + n.first))
            .with(std::string("notification = ") + n.first)
            .listed(std::string("Notifications: ") + n.second);
    add(Row("notification_bad")).with("notification = sometimes").refused("notification: notification is always");
    add(Row("notify_user")).with("notify_user = someone@example.org").listed("Notify User: someone@example.org");

    // Checkpointing and restart.
    add(Row("checkpoint_yes")).with("checkpoint = yes").listed("Checkpointable: yes");
    add(Row("checkpoint_interval")).with("checkpoint = interval").listed("Checkpointable: interval");
    add(Row("checkpoint_no")).with("checkpoint = no").listed("Checkpointable: no");
    add(Row("checkpoint_bad")).with("checkpoint = often").refused("checkpoint: checkpoint is yes, no or interval");
    // The listed path is the directory and the file joined; neither statement appears in it alone.
    add(Row("ckpt_dir_file"))
        .with("checkpoint = yes")
        .with("ckpt_dir = @D/sub")
        .with("ckpt_file = road.ckpt")
        .listed("Checkpoint File: @D/sub/road.ckpt");
    // An absolute file name wins over ckpt_dir, which is given here only to show that it is not
    // put in front.
    add(Row("ckpt_file_absolute"))
        .with("checkpoint = yes")
        .with("ckpt_dir = @D/sub")
        .with("ckpt_file = @D/abs.ckpt")
        .listed("Checkpoint File: @D/abs.ckpt");
    add(Row("restart_no")).with("restart = no").listed("Restart: no");
    add(Row("restart_yes")).with("restart = yes").listed("Restart: yes");
    add(Row("restart_bad")).with("restart = maybe").refused("restart: restart is yes or no");
    // The step is changed by a command after it has been submitted, so the row covers the way from
    // qwmodify into the listing; listing_values has the default, yes.
    add(Row("preemptable_after_modify"))
        .first("qwmodify -p nopreempt @S")
        .listed("Preemptable: no");
    add(Row("favoured"))
        .first("qwfavorjob @S")
        .listed("Favored Job: Yes")
        .shows("%fj", "Yes");
    // The long listing gives the size in mb or bytes and the raw one in kb: 10 mb are 10485760
    // bytes, or 10240 kb.
    add(Row("image_size"))
        .with("image_size = 10 mb")
        .listed("~Virtual Image Size: (10 mb|10485760 bytes)")
        .shows("%is", "10240");
    // More than the free memory and swap of the machines together, which is the sum
    // VM_IMAGE_ALGORITHM has the image measured against, so the step waits for good.
    add(Row("image_size_beyond_machines"))
        .with("image_size = 1000 tb")
        .never_runs("~image_size requirement");
    add(Row("image_size_bad")).with("image_size = big").refused("image_size: image_size is a size");

    // The limits: what qwq -l shows and what the program finds.  A hard
    // limit above the test's own (which the daemons inherit) cannot be
    // set without privilege: such a limit is lowered to the test's.
    const LimitCase limits[] = {
        {"cpu_limit", 't', RLIMIT_CPU, 3600, 3000, "Max cpu time", "Cpu"},
        {"data_limit", 'b', RLIMIT_DATA, 1LL << 30, 512LL << 20, "Max data size", "Data"},
        {"core_limit", 'b', RLIMIT_CORE, 10LL << 20, 5LL << 20, "Max core file size", "Core"},
        {"file_limit", 'b', RLIMIT_FSIZE, 1LL << 30, 100LL << 20, "Max file size", "File"},
        {"rss_limit", 'b', RLIMIT_RSS, 1LL << 30, 512LL << 20, "Max resident set", "Rss"},
        {"stack_limit", 'b', RLIMIT_STACK, 64LL << 20, 32LL << 20, "Max stack size", "Stack"},
        {"as_limit", 'b', RLIMIT_AS, 4LL << 30, 2LL << 30, "Max address space", "As"},
        {"memlock_limit", 'b', RLIMIT_MEMLOCK, 8LL << 20, 4LL << 20, "Max locked memory", "Memlock"},
        {"nproc_limit", 'n', RLIMIT_NPROC, 5000, 4000, "Max processes", "Nproc"},
        {"locks_limit", 'n', RLIMIT_LOCKS, 100, 50, "Max file locks", "Locks"},
        {"nofile_limit", 'n', RLIMIT_NOFILE, 512, 256, "Max open files", "Nofile"},
        {"job_cpu_limit", 't', -1, 120, 60, "", "Step Cpu"},
        {"ckpt_time_limit", 't', -1, 600, 300, "", "Ckpt"},
        {"wall_clock_limit", 't', -1, 1800, 1200, "", "Wall Clk"},
    };
    // Taken by value, because the limits are lowered in the copy.
    for (LimitCase l : limits) {
        // The test's hard limit is compared only where there is one: entries with resource -1 have
        // none, and RLIM_INFINITY leaves the table's values as they are. The sign of the table's
        // numbers is cast away because rlim_max is unsigned.
        rlimit mine{};
        if (l.resource >= 0 && ::getrlimit(l.resource, &mine) == 0 && mine.rlim_max != RLIM_INFINITY &&
            static_cast<unsigned long long>(l.hard) > mine.rlim_max) {
            // The soft limit is halved along with the hard one, so it cannot end up above it,
            // which qwsubmit refuses. A hard limit of 256 open files gives 256 and 128; one of 0
            // gives 0 for both, written as a plain "0".
            l.hard = static_cast<long long>(mine.rlim_max);
            l.soft = l.hard / 2;
        }
        // The statement takes the hard limit first: core_limit becomes "10 mb,5 mb". The two
        // differ in the table, so limits set the wrong way round would be noticed.
        Row& row = add(Row(l.keyword))
                       .with(std::string(l.keyword) + " = " + limit_value(l.kind, l.hard) + "," +
                             limit_value(l.kind, l.soft))
                       .listed(std::string(l.label) + " Hard Limit: " + limit_listed(l.kind, l.hard))
                       .listed(std::string(l.label) + " Soft Limit: " + limit_listed(l.kind, l.soft));
        // The program's limits are compared in bare numbers with the soft one first, against the
        // order of the statement: core_limit is looked for as 5242880/10485760.
        if (*l.proc)
            row.found(std::string("lim:") + l.proc + "=" + std::to_string(l.soft) + "/" + std::to_string(l.hard));
    }
    // Two hours are asked for and one is listed: the class limit of 3600 seconds from the default
    // stanza cuts the request down instead of refusing it.
    add(Row("wall_clock_limit_of_class"))
        .with("wall_clock_limit = 2:00:00")
        .listed("Wall Clk Hard Limit: 01:00:00 (3600 seconds)");
    // The soft limit of 10 seconds comes 20 seconds before the hard one. The file xcpu shows that
    // the program was told of it, and the record must give the limit as the cause; the status word
    // in front of the cause is left open.
    add(Row("wall_clock_limit_ends_step"))
        .with("wall_clock_limit = 30,10")
        .ends_by_itself()
        .file("xcpu", "xcpu")
        .recorded("~s0=0,small,No_Group,,[A-Za-z%0-9]+,limit,");
    // One value without a comma sets the soft and the hard limit alike, and the program finds the
    // word and not a number.
    add(Row("limit_unlimited"))
        .with("core_limit = unlimited")
        .with("file_limit = unlimited")
        .found("lim:Max core file size=unlimited/unlimited")
        .found("lim:Max file size=unlimited/unlimited");
    // The order is hard, then soft, so 10,20 asks for a soft limit above the hard one.
    add(Row("limit_soft_above_hard")).with("cpu_limit = 10,20").refused("cpu_limit: the soft limit is above the hard limit");

    // The torus keywords: refused on a step of another type; on a cluster
    // without a torus machine a torus step waits, its request listed.
    add(Row("vx_on_serial")).with("vx_size = 32").refused("torus keywords (vx_...) need \"# @ job_type = vexmesh\"");
    struct Torus {
        const char* name;
        const char* statement;
        // The line of the long listing that shows the statement was taken in. The entry
        // vx_node_mode names the step type instead, so that row shows only that its statement is
        // accepted.
        const char* line;
    };
    const Torus torus[] = {
        {"vx_size", "vx_size = 32", "Size Requested: 32"},
        {"vx_shape", "vx_shape = 1x1x1", "Shape Requested: 1x1x1"},
        {"vx_partition", "vx_partition = RoadPart", "Partition Requested: RoadPart"},
        {"vx_connection", "vx_connection = torus", "Wiring Requested: TORUS"},
        {"vx_node_mode", "vx_node_mode = VN", "Step Type: Vexmesh"},
        {"vx_rotate", "vx_rotate = false", "Rotate: False"},
        {"vx_requirements", "vx_requirements = (Memory > 0)", "VX Requirements: (Memory > 0)"},
    };
    for (const Torus& t : torus) {
        // The step stays Idle for want of a torus machine, and its request is read from the
        // listing while it waits.
        Row& row = add(Row(t.name)).with("job_type = vexmesh").with(t.statement).waits("Step state : Idle").listed(
            "Step Type: Vexmesh").listed(t.line);
        // A torus step needs to say what it asks for. Size, shape and partition do so themselves;
        // the others, such as "vx_rotate = false", get a size of 32 beside them. The numbers are
        // the lengths of the keywords compared.
        if (std::string(t.statement).compare(0, 7, "vx_size") != 0 &&
            std::string(t.statement).compare(0, 8, "vx_shape") != 0 &&
            std::string(t.statement).compare(0, 12, "vx_partition") != 0)
            row.with("vx_size = 32");
        // The raw fields do not depend on which torus statement is given, so one row checks them.
        // They stay empty, the job type included, while the step has no partition.
        if (std::string(t.name) == "vx_size")
            row.shows("%st", "I").shows("%jt", "").shows("%VX", "").shows("%PT", "").shows("%BB", "").shows("%BS", "");
    }

    // Keywords of the keyword table that main refuses as unknown.
    add(Row("env_copy")).with("env_copy = all");
    // One or two processors satisfy the statements, so the row names no count of tasks.
    add(Row("min_max_processors"))
        .with("job_type = parallel")
        .with("min_processors = 1")
        .with("max_processors = 2");
    add(Row("restart_on_same_nodes"))
        .with("restart_on_same_nodes = yes")
        .listed("Restart Same Nodes: yes");
    add(Row("restart_from_ckpt"))
        .with("checkpoint = yes")
        .with("restart_from_ckpt = no")
        .listed("Restart From Ckpt: no");
    add(Row("ckpt_execute_dir"))
        .with("checkpoint = yes")
        .with("ckpt_execute_dir = @D/sub")
        .listed("Ckpt Execute Dir: @D/sub");
    // A master virtual address makes only a parallel step a checkpoint-grid
    // one (where it runs is tests/netcluster's).
    add(Row("ckpt_vip_serial"))
        .with("checkpoint = yes")
        .with("ckpt_vip = 10.9.0.7")
        .listed("Ckptgrid Job: no");
    // An address needs four parts; this one has three.
    add(Row("ckpt_vip_bad")).with("ckpt_vip = 10.9.0").refused("ckpt_vip: \"10.9.0\" is not an IPv4 address");
    add(Row("coschedule")).with("coschedule = yes").listed("Coschedule: yes");
    add(Row("large_page")).with("large_page = Y").listed("Large Page: Y");
    // Listed as "Yes" with a capital although given in lower case, unlike coschedule, which comes
    // back as it was written.
    add(Row("bulkxfer")).with("bulkxfer = yes").listed("Bulk Transfer: Yes");
    add(Row("smt")).with("smt = as_is").listed("SMT required: as_is");
    // The affinity options are given beside the rset they belong to; only the rset is checked, in
    // either case of letters.
    add(Row("rset"))
        .with("rset = rset_mcm_affinity")
        .with("mcm_affinity_options = mcm_mem_pref mcm_sni_none mcm_accumulate")
        .listed("~RSet: (RSET_MCM_AFFINITY|rset_mcm_affinity)");
    add(Row("cluster_list")).with("cluster_list = any");
    // A job of this cluster carries no multicluster record; outside a
    // multicluster -X finds none.
    add(Row("multicluster_record_local"))
        .shows("%X", "")
        .shows("%Xs", "")
        .shows("%Xk", "")
        .shows("%Xu", "")
        .shows("%Xf", "")
        .listed(" Submitting Cluster: \n")
        .and_lists("qwq", {"-X", "all"}, {"qwq: No multicluster environment found."})
        .and_lists("qwstatus", {"-X", "all"}, {"qwstatus: No multicluster environment found."})
        .and_lists("qwclass", {"-X", "all"}, {"qwclass: No multicluster environment found."});
    // Each statement is a pair of paths parted by a comma. The row checks no copying, only that
    // such a step is accepted and runs.
    add(Row("cluster_files"))
        .with("cluster_input_file = @D/in, @D/in.remote")
        .with("cluster_output_file = @D/out.remote, @D/out.back");
    add(Row("number")).with("number = 1");
    add(Row("parallel_path")).with("job_type = parallel").with("parallel_path = /usr/bin");
    add(Row("unknown_keyword")).with("no_such_keyword = 1").refused("unknown keyword \"no_such_keyword\"");
    add(Row("queue_count")).with("queue 5").refused("queue takes no count");

    // The machines as qwstatus lists them beside a running step.
    add(Row("machines_listed"))
        .with("requirements = (Cpus >= 1)")
        .and_lists("qwstatus", {"-R"},
                   {"~Gadgets\\*", "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list."});
    // @N1 is the machine at index 1, so these are the feature and pool lines of the second entry
    // of kNodeLines.
    add(Row("machine_features_listed"))
        .and_lists("qwstatus", {"-l", "@N1"}, {"Feature = road gpu", "Pool = 1 2"});
    // Ties the cluster's settings to what qwstatus tells: four starters from the slots, both open
    // classes with four initiators, the adapter lo from its stanza, and the exit status of the
    // metric command.
    add(Row("machine_long_listing"))
        .and_lists("qwstatus", {"-l", "@N1"},
                   {"Name = @N1", "Machine = @N1", "Arch = @ARCH", "OpSys = Linux", "Max_Starters = 4",
                    "~ConfiguredClasses += .*small\\(4\\)", "~ConfiguredClasses += .*large\\(4\\)",
                    "~ConsumableResources += .*Scratch", "~Adapter += lo\\(", "CustomMetric = 2"});
    // A file that exists and can be read but is not in the format, so the message is about its
    // content and not about a missing file.
    add(Row("history_reader")).and_lists("qwsummary", {"/etc/passwd"}, {"~is not a history file"});
    return rows;
}

// ---- the machines' raw listing ----

long meminfo_kb(const std::string& key) {
    // Returns the figure as the file gives it, in kb, or -1 when the key is not there.
    std::ifstream in("/proc/meminfo");
    // Each turn reads the word at the start of a line and its number, then drops the rest of the
    // line, so the next word read is a key again and not the unit.
    for (std::string k; in >> k;) {
        long v = 0;
        in >> v;
        // The file writes its keys with a colon and callers give them without it. The whole word
        // is compared, so MemTotal does not match a longer key.
        if (k == key + ":") return v;
        in.ignore(1 << 10, '\n');
    }
    return -1;
}

// Within a share of an expected value (a machine's free space changes a
// little while the rows run).
bool near(const std::string& got, double expected, double share, std::string& why) {
    // The end pointer shows whether the whole text was a number: "12 kb" stops at the blank and is
    // turned down, as is an empty field.
    char* end = nullptr;
    const double v = std::strtod(got.c_str(), &end);
    if (got.empty() || *end) {
        why = "\"" + got + "\" is no number";
        return false;
    }
    // The extra 1 covers rounding and an expected value of 0, as on a machine without swap, where
    // the share alone would leave no room. With 16000 expected and a share of 0.02, anything
    // within 321 passes.
    if (std::abs(v - expected) <= share * expected + 1) return true;
    why = got + " is not near " + std::to_string(static_cast<long long>(expected));
    return false;
}

// Each field has either an expected text or a function that judges the value, and the test looks
// at the function first. The directory is needed only when the free disk space is judged, so a
// caller that wants the codes alone can pass an empty one.
std::vector<MachineField> machine_fields(const std::string& tree) {
    // The helpers copy their texts into the functions they return, which are called long after
    // this function has ended.
    auto text = [](std::string v) { return [v](int) { return v; }; };
    // Machine 0 differs from the rest in the schedd fields: it alone is expected to have one,
    // listed as Avail with a count of 1, against Down and 0.
    auto is_node0 = [](std::string first, std::string others) {
        return [first, others](int i) { return i == 0 ? first : others; };
    };
    // A test confined to some of the CPUs sees two counts, those online and those it may run on.
    // Either is accepted, as on 16 online with 4 allowed. Should the affinity not be readable, the
    // second becomes -1, which matches no count.
    const long cpus_online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus_mine = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    const std::string cpus = "~^(" + std::to_string(cpus_online) + "|" + std::to_string(cpus_mine) + ")$";
    // The order matters to the test: the codes are handed to qwstatus in this order and the values
    // are read back by position. %n has to stay first, since the lines are told apart by their
    // first field. The zeros hold only before a row has been submitted.
    std::vector<MachineField> f{
        {"%n", [](int i) { return machine_name(i); }, nullptr, ""},
        {"%sca", is_node0("1", "0"), nullptr, ""},
        {"%sta", text("1"), nullptr, ""},
        {"%scs", is_node0("Avail", "Down"), nullptr, ""},
        {"%sts", text("Idle"), nullptr, ""},
        {"%inq", text("0"), nullptr, ""},
        {"%act", text("0"), nullptr, ""},
        {"%r", text("0"), nullptr, ""},
        {"%l", text("~^[0-9]+\\.[0-9][0-9]$"), nullptr, ""},
        {"%i", text("~^[0-9]+$"), nullptr, ""},
        {"%o", text("Linux"), nullptr, ""},
        {"%a", text(qwroad::machine_arch()), nullptr, ""},
        {"%v", nullptr,
         [](int, const std::string& got, std::string& why) {
             // Free swap moves with whatever else the host does, so the share is wide, a fifth of
             // the value.
             return near(got, static_cast<double>(meminfo_kb("SwapFree")), 0.2, why);
         },
         ""},
        {"%d", nullptr,
         [tree](int i, const std::string& got, std::string& why) {
             // The execute directory of machine 0 lies at the top of the tree, those of the others
             // under nodes and their index.
             const std::string dir = i == 0 ? tree + "/execute" : tree + "/nodes/" + std::to_string(i) + "/execute";
             struct statvfs s {};
             if (::statvfs(dir.c_str(), &s) != 0) return false;
             // The blocks open to ordinary users, turned into kb: 1000000 blocks of 4096 bytes are
             // 4000000.
             return near(got, static_cast<double>(s.f_bavail) * static_cast<double>(s.f_frsize) / 1024.0, 0.1, why);
         },
         ""},
        {"%m", nullptr,
         [](int, const std::string& got, std::string& why) {
             // Total memory hardly changes, so the share is narrow; the file's kb are divided by
             // 1024 because the field is in mb.
             return near(got, static_cast<double>(meminfo_kb("MemTotal")) / 1024.0, 0.02, why);
         },
         ""},
        {"%mt", text("4"), nullptr, ""},
        {"%cpu", text(cpus), nullptr, ""},
        {"%cm", text("2"), nullptr, ""},
        {"%X", text(""), nullptr, ""},
    };
    return f;
}

// The words of a markdown table's first column given in backticks.
std::vector<std::string> backticked(const std::string& text, const std::string& after, const std::string& before) {
    // Comes back empty when the heading is not found. The callers check the number of words, so a
    // table that was moved or renamed fails the test and does not pass with nothing to compare.
    std::vector<std::string> out;
    const std::size_t from = text.find(after);
    // Searched from the heading on, so an earlier blank line in the page does not end the table.
    // Without a later one the part runs to the end of the text.
    const std::size_t to = text.find(before, from == std::string::npos ? 0 : from);
    if (from == std::string::npos) return out;
    const std::string part = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    static const std::regex tick("`([^`]+)`");
    for (const std::string& line : qwroad::lines_of(part)) {
        // Lines between the headings that are not rows of the table are left out, so backticks in
        // running text do not count as words.
        if (line.empty() || line[0] != '|') continue;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), tick); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1].str());
    }
    return out;
}

}  // namespace

// Every keyword of the job command file's page and every field code of the
// raw listings of qwq (its page) and qwstatus (its extended help) has a row.
TEST(KeywordRoadTable, EveryKeywordAndFieldCodeHasARow) {
    std::set<std::string> keywords, codes;
    std::set<std::string> names;
    for (const Row& r : table()) {
        // The name is what a failure message tells a row by, so two rows may not share one. insert
        // gives false for a name already there.
        EXPECT_TRUE(names.insert(r.name).second) << "two rows are named " << r.name;
        for (const std::string& k : r.keywords()) keywords.insert(k);
        for (const std::string& c : r.codes()) codes.insert(c);
    }
    const std::string page = qwtest::read_file(std::string(QW_SOURCE_DIR) + "/docs/job-command-file.md");
    const std::vector<std::string> documented = backticked(page, "| keyword | default | values |", "\n\n");
    // Guards the loop below: with no keywords found it would have nothing to check and would pass.
    ASSERT_GT(documented.size(), 50u) << "the keyword table of docs/job-command-file.md was not found";
    for (const std::string& k : documented) {
        // Only the first column: a keyword is lower case, with dots or underscores.
        if (!std::regex_match(k, std::regex("[a-z][a-z_.]*"))) continue;
        if (k == "queue") continue;  // every row's file ends its steps with it
        EXPECT_TRUE(keywords.count(k)) << "no row of the keyword road uses the keyword " << k;
    }

    const std::string commands = qwtest::read_file(std::string(QW_SOURCE_DIR) + "/docs/commands.md");
    std::vector<std::string> qwq_codes;
    // This table has two columns of codes side by side, so the words are wanted from the whole row
    // and not from its first cell.
    for (const std::string& c : backticked(commands, "| code | field | code | field |", "\n\n")) {
        // One pair of backticks may hold several codes. The commas become blanks and the words are
        // then read one by one, so "a, b" gives two codes.
        std::string word = c;
        for (char& ch : word)
            if (ch == ',') ch = ' ';
        std::istringstream in(word);
        for (std::string w; in >> w;) qwq_codes.push_back(w);
    }
    ASSERT_GT(qwq_codes.size(), 25u) << "the category table of qwq in docs/commands.md was not found";
    // The page writes the codes without the percent sign that the rows carry, so it is put in
    // front before the lookup.
    for (const std::string& c : qwq_codes) EXPECT_TRUE(codes.count("%" + c)) << "no row shows qwq -r %" << c;

    // qwstatus lists its categories in its extended help.
    const std::string help =
        qwtest::run_command(QW_STATUS_PATH, {"-H"}, "/nonexistent", "/tmp").out;
    std::vector<std::string> status_codes;
    // Takes a line that begins with blanks, a percent sign, letters and a blank, and keeps the
    // letters. Codes mentioned within a sentence do not match, as the pattern is tied to the start
    // of the line.
    static const std::regex category("^ +%([A-Za-z]+) ");
    for (const std::string& line : qwroad::lines_of(help)) {
        std::smatch m;
        if (std::regex_search(line, m, category)) status_codes.push_back("%" + m[1].str());
    }
    ASSERT_GT(status_codes.size(), 15u) << help;
    std::set<std::string> checked;
    // Only the codes are read, and none of the functions in the fields is called, so the empty
    // directory does no harm.
    for (const MachineField& f : machine_fields(std::string())) checked.insert(f.code);
    for (const std::string& c : status_codes) EXPECT_TRUE(checked.count(c)) << "no row shows qwstatus -r " << c;
}

TEST(KeywordRoad, EveryRowAsTheDocsSay) {
    // The cluster lives until the end of this test, past the last use by the rows' threads, which
    // are joined before it goes.
    qwtest::Road road(cluster());
    // Every machine has reported before the first row goes in.
    road.until_listed(QW_STATUS_PATH, {"-r", "%n", "%sts"},
                      {qwtest::this_host() + "!Idle", "127.0.0.2!Idle", "127.0.0.3!Idle", "127.0.0.4!Idle"});

    // The machines' raw listing while nothing runs.
    const std::vector<MachineField> fields = machine_fields(road.tree().dir());
    std::vector<std::string> args{"-r"};
    for (const MachineField& f : fields) args.push_back(f.code);
    const qwtest::CommandResult status = road.command(QW_STATUS_PATH, args);
    std::map<std::string, std::vector<std::string>> by_machine;
    for (const std::string& l : qwroad::lines_of(status.out)) {
        // The raw listing parts its fields with exclamation marks. Empty fields are kept, so the
        // positions agree with the codes asked for: "a!!b" gives three values, the second empty.
        std::vector<std::string> v;
        std::size_t b = 0;
        for (std::size_t e; (e = l.find('!', b)) != std::string::npos; b = e + 1) v.push_back(l.substr(b, e - b));
        // The piece behind the last mark, or the whole line when it has none. It is added even
        // when empty, so there is at least one value and v[0] can be read on the next line.
        v.push_back(l.substr(b));
        by_machine[v[0]] = v;
    }
    for (int i = 0; i < road.nodes(); ++i) {
        const auto it = by_machine.find(machine_name(i));
        // An ASSERT and not an EXPECT, because the entry is read right below; a missing machine
        // ends the test here with the whole listing shown.
        ASSERT_NE(it, by_machine.end()) << "qwstatus -r lists no " << machine_name(i) << ":\n" << status.out;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            // A line with too few values gives a text that can match no number or name, and the
            // message then tells which code was missing.
            const std::string got = k < it->second.size() ? it->second[k] : "(no field)";
            std::string why;
            bool ok;
            if (fields[k].near) {
                ok = fields[k].near(i, got, why);
            } else {
                const std::string want = fields[k].expected(i);
                // A leading ~ marks a pattern, as in the rows; any other text must match exactly.
                // The test for empty comes first because an empty expectation, as for %X, has no
                // first character to look at.
                ok = !want.empty() && want[0] == '~' ? qwroad::holds(got, want) : got == want;
                why = "\"" + got + "\", expected \"" + want + "\"";
            }
            EXPECT_TRUE(ok) << "qwstatus -r " << fields[k].code << " of " << machine_name(i) << ": " << why;
        }
    }

    // The marks that are the same for every row. Those that belong to one job, such as @S, @J and
    // @D, are not among them, as they are known only once a row is run.
    std::map<std::string, std::string> marks{
        {"@H", qwtest::this_host()},           {"@N1", machine_name(1)},
        {"@N2", machine_name(2)},              {"@N3", machine_name(3)},
        {"@SH", qwroad::real_path("/bin/sh")}, {"@BASH", qwroad::real_path("/bin/bash")},
        {"@ARCH", qwroad::machine_arch()},
    };
    qwroad::Table t(road, marks);
    const std::vector<Row> rows = table();
    // Given its full size before the threads start: each writes its own element, so no lock is
    // needed and nothing moves while they run.
    std::vector<qwroad::Result> results(rows.size());
    std::vector<std::thread> threads;
    // Every row has a thread, so the jobs are in the cluster together and compete for its slots.
    // No row may count on an empty machine or on another row having ended. The index is captured
    // by value, since the loop goes on changing it; the rest is shared by reference.
    for (std::size_t i = 0; i < rows.size(); ++i) threads.emplace_back([&, i] { results[i] = t.run(rows[i]); });
    // The results may be read only after the last join, and the table and the cluster the threads
    // refer to must outlive them.
    for (std::thread& th : threads) th.join();

    int expected = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool failed = !results[i].failures.empty();
        std::string why;
        for (const std::string& f : results[i].failures) why += "\n  - " + f;
        // Setting the variable is enough, whatever its value; it shows what was seen for rows that
        // pass as well.
        if (std::getenv("QW_ROAD_SHOW"))
            std::printf("==== row %s (%s, %.1f s)%s\n%s\n", rows[i].name.c_str(), results[i].job.c_str(),
                        results[i].seconds, why.c_str(), results[i].seen.c_str());
        // For a marked row the meaning is turned round: a failure is counted and printed, and a
        // pass fails the test, so that a mark does not outlive its fault.
        if (!rows[i].fault.empty()) {
            if (failed) {
                ++expected;
                std::printf("expected failure: row %s (%s):%s\n", rows[i].name.c_str(), rows[i].fault.c_str(),
                            why.c_str());
            } else {
                ADD_FAILURE() << "row " << rows[i].name << " passes: \"" << rows[i].fault
                              << "\" is mended, take the row's mark away";
            }
        } else if (failed) {
            // ADD_FAILURE lets the loop go on, so one run reports every row that failed, each with
            // its job and what was seen of it.
            ADD_FAILURE() << "row " << rows[i].name << " (" << results[i].job << "):" << why << "\n"
                          << results[i].seen;
        }
    }
    std::printf("%zu rows, %d of them expected failures\n", rows.size(), expected);
}
