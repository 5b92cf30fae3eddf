// The monitor's fallback resources: the titles, sizes, colours and labels
// of its windows, used when no resource file of the class is installed.
// The labels of the main window's menus come from the menu tables; the
// build writes the same lines as the class's resource file.
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "Monitor.h"

namespace {

// Walks one menu and its submenus depth first and appends a line for each item that has a label.
// Widget names grow with the depth: an item Exit in the menu File becomes File_Exit, and an item
// Old below File_Open becomes File_Open_Old. The pane goes into the line except in the File tree,
// so those lines come out the same for each pane that has the same items, and
// fallback_resource_lines can merge them.
void label_lines(const char* pane, const MenuItem* items, const std::string& menu, std::vector<std::string>& out) {
    // The entry with a null name ends the table, so every table needs one. A null items pointer
    // gives no lines.
    for (const MenuItem* it = items; it && it->name; ++it) {
        const std::string wname = menu + "_" + it->name;
        if (it->label) {
            // Both tests are needed: the top menu is plain File, while its submenus start with
            // File_. A menu named Files would pass neither test and would keep its pane.
            if (menu.compare(0, 5, "File_") == 0 || menu == "File")
                out.push_back("*" + wname + ".labelString: " + it->label);
            else
                out.push_back(std::string("*") + pane + "*" + wname + ".labelString: " + it->label);
        }
        // The full widget name becomes the menu name one level down. That builds the prefix and
        // keeps the File_ test true for the whole tree. An item without a label gets no line
        // itself, but its submenu is still walked.
        if (it->submenu) label_lines(pane, it->submenu, wname, out);
    }
}

// One label line per widget name under a window: "*window*name.labelString: text".
struct Label {
    // Both pointers are borrowed. They must last until labels() returns, which copies the
    // characters into the lines it appends.
    const char* name;
    const char* text;
};
// Appends one line per row, in the order of the rows. With window "ckpt" and the row {"ckpt_dir",
// "Checkpoint Directory"} the line is "*ckpt*ckpt_dir.labelString: Checkpoint Directory". The star
// between window and name lets the widget sit at any depth, so the layout between them can change
// without touching these lines.
void labels(const char* window, std::initializer_list<Label> rows, std::vector<std::string>& out) {
    for (const Label& l : rows) out.push_back(std::string("*") + window + "*" + l.name + ".labelString: " + l.text);
}

// The rows of the requirements and of the preferences dialog.
void requirement_labels(const char* window, const char* choice, const char* last, const char* last_text,
                        std::vector<std::string>& out) {
    // Both dialogs use the same widget names for these rows and differ in the window prefix. The
    // last row is the exception: its name and text come from the caller.
    labels(window,
           {{"Architecture", "Architecture"},
            {"OpSys", "Operating System"},
            {"Disk", "Disk (KB)"},
            {"Memory", "Memory (MB)"},
            {"LargePageMemory", "Large Page Memory"},
            {"TotalMemory", "Total Memory"},
            {"Machines", "Machines"},
            {"Features", "Features"},
            {"Pool", "Pool"},
            {"QW_Version", "Queuewright Version"},
            {"Connectivity", "Connectivity"},
            {last, last_text}},
           out);
    // The two choice buttons carry the dialog's own prefix: "Req" gives Req_Feature_Choice and
    // Req_Pool_Choice, "Prf" gives Prf_Feature_Choice and Prf_Pool_Choice.
    const std::string c = choice;
    // The joined names are temporaries that live to the end of this statement. That is long enough
    // because labels() copies them; the rows must not be stored for later use.
    labels(window, {{(c + "_Feature_Choice").c_str(), "Choices"}, {(c + "_Pool_Choice").c_str(), "Choices"}}, out);
}

// Appends the twelve label lines of one protocol. Every protocol's widgets sit under the one
// network window, so the protocol name is put in front of each widget name to keep them apart,
// while the visible text stays the same.
void protocol_labels(const char* p, std::vector<std::string>& out) {
    const std::string n = p;
    // This list and the texts below are matched by position. A row added, removed or moved in one
    // needs the same change in the other.
    const std::string names[] = {n + "_Usage",  n + "_Shared", n + "_Not_Shared", n + "_Mode",      n + "_IP",
                                 n + "_US",     n + "_Level",  n + "_Low",        n + "_Average",   n + "_High",
                                 n + "_Instances", n + "_RcxtBlocks"};
    const char* texts[] = {"Usage", "Shared",  "Not Shared", "Mode", "IP",        "US",
                           "Level", "Low",     "Average",    "High", "Instances", "rCxt Blocks"};
    // The count comes from the texts, so names must have at least as many entries. For "MPI" and i
    // = 2 the line is "*network*MPI_Not_Shared.labelString: Not Shared".
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i)
        out.push_back("*network*" + names[i] + ".labelString: " + texts[i]);
}

// Appends the titles, colours and labels of the job builder and of the windows that go with it.
// The window names in the frame table are the same ones passed to labels() below, so renaming a
// window means changing both places as well as the widget.
void builder_lines(std::vector<std::string>& out) {
    // Resource names are case sensitive. The window "nodes" here and the widget "Nodes" in the
    // builder's labels are different names, and the same goes for network, requirements,
    // preferences, resources, limits and ckpt.
    const char* const frames[][2] = {
        {"builder", "Build a Job"},         {"nodes", "Nodes"},
        {"network", "Network"},             {"requirements", "Requirements"},
        {"preferences", "Preferences"},     {"resources", "Consumable Resources"},
        {"limits", "Limits"},               {"ckpt", "Checkpoint"},
        {"script", "Job Script"},           {"tgeometry", "Custom Task Geometry"},
        {"clinfile", "Cluster Input Files"}, {"cloutfile", "Cluster Output Files"},
        {"mcmopts", "MCM Options"},         {"vx", "Vexmesh"},
        {"pvm", "PVM"},
    };
    for (const auto& f : frames) out.push_back(std::string("*") + f[0] + ".title: " + f[1]);
    // The dot ties the geometry to the builder window itself. A star in its place would offer the
    // value to everything below it too.
    out.push_back("*builder.geometry: +60+40");
    // This reaches every widget below the builder, whatever its depth.
    out.push_back("*builder*background: LightSteelBlue");
    // The next two lines name a widget class, which makes them more specific than the general
    // background above. Text widgets therefore turn white whatever the order of the lines.
    out.push_back("*builder*XmTextField.background: white");
    out.push_back("*builder*XmText.background: white");
    // Some pairs of names differ by very little: ClusterInput and ClusterOutput have the text of a
    // row, while Cluster_Input and Cluster_Output have the text "Files...".
    labels("builder",
           {{"Executable", "Executable"},
            {"Arguments", "Arguments"},
            {"Stdin", "Input File"},
            {"Stdout", "Output File"},
            {"Stderr", "Error File"},
            {"ClusterInput", "Cluster Input File"},
            {"ClusterOutput", "Cluster Output File"},
            {"Workdir", "Initial Directory"},
            {"NotifyUser", "Notify User"},
            {"StartDate", "Start Date"},
            {"StartTime", "Start Time"},
            {"Priority", "Priority"},
            {"ImageSize", "Image Size (KB)"},
            {"Class", "Class"},
            {"Hold", "Hold"},
            {"AccountNo", "Account Number"},
            {"Environment", "Environment"},
            {"CopyEnvironment", "Copy Environment"},
            {"Shell", "Shell"},
            {"Group", "Group"},
            {"StepName", "Step Name"},
            {"NodeUsage", "Node Usage"},
            {"SMT", "SMT"},
            {"Depend", "Dependency"},
            {"LargePage", "Large Page"},
            {"BulkXfer", "Bulk Transfer"},
            {"Rset", "Resource Set"},
            {"Comment", "Comment"},
            {"Cluster_Input", "Files..."},
            {"Cluster_Output", "Files..."},
            {"Class_Choice", "Choices"},
            {"MCMopts_Choice", "Options..."},
            {"JobType", "Job Type"},
            {"JobType_Serial", "Serial"},
            {"JobType_Parallel", "Parallel"},
            {"JobType_Vexmesh", "Vexmesh"},
            {"JobType_MPICH", "MPICH"},
            {"Notification", "Notification"},
            {"Notify_Always", "Always"},
            {"Notify_Complete", "Complete"},
            {"Notify_Error", "Error"},
            {"Notify_Never", "Never"},
            {"Notify_Start", "Start"},
            {"Restart", "Restart"},
            {"Restart_no", "No"},
            {"Restart_yes", "Yes"},
            {"SameNodes", "Restart on Same Nodes"},
            {"SameNodes_no", "No"},
            {"SameNodes_yes", "Yes"},
            {"Checkpoint", "Checkpoint"},
            {"Checkpoint_no", "No"},
            {"Checkpoint_yes", "Yes"},
            {"Checkpoint_interval", "Interval"},
            {"RestartCkpt", "Restart from Checkpoint"},
            {"RestartCkpt_no", "No"},
            {"RestartCkpt_yes", "Yes"},
            {"Coschedule", "Coschedule"},
            {"Coschedule_no", "No"},
            {"Coschedule_yes", "Yes"},
            {"Nodes", "Nodes..."},
            {"Network", "Network..."},
            {"Requirements", "Requirements..."},
            {"Resources", "Resources..."},
            {"Preferences", "Preferences..."},
            {"Limits", "Limits..."},
            {"Ckpt", "Checkpoint..."},
            {"Vexmesh", "Vexmesh..."},
            {"Tools_Set_Name", "Set Job Name..."},
            {"Tools_Set_Cluster", "Set Cluster..."},
            {"Tools_Script", "Script..."},
            {"Tools_Restore", "Restore..."},
            {"Tools_View_Job", "View Job"},
            {"Tools_What_Num", "Which Step"},
            {"Tools_Start_New", "Start New Job"},
            {"Edit_Add", "Add Step"},
            {"Edit_AddFirst", "Add First Step"},
            {"Edit_Delete", "Delete Step"},
            {"Edit_Clear", "Clear Step"},
            {"Edit_Defaults", "Defaults"},
            {"Edit_Next", "Next Step"},
            {"Edit_Previous", "Previous Step"},
            {"Edit_Get", "Get Step..."},
            {"Edit_Last", "Last Step"},
            {"Help_Builder", "Builder"},
            {"Help_Tools", "Tools"},
            {"Help_Edit", "Edit"},
            {"Save", "Save..."}},
           out);
    // The two calls give the same set of rows under two prefixes; for example the first yields
    // "*requirements*Req_Pool_Choice.labelString: Choices" and the second
    // "*preferences*Prf_Pool_Choice.labelString: Choices".
    requirement_labels("requirements", "Req", "Requirement", "Requirements", out);
    requirement_labels("preferences", "Prf", "Preference", "Preferences", out);
    labels("limits",
           {{"cpu_limit", "CPU Limit"},
            {"data_limit", "Data Limit"},
            {"as_limit", "Address Space Limit"},
            {"nproc_limit", "Processes Limit"},
            {"memlock_limit", "Locked Memory Limit"},
            {"locks_limit", "File Locks Limit"},
            {"nofile_limit", "Open Files Limit"},
            {"core_limit", "Core File Limit"},
            {"rss_limit", "Resident Set Limit"},
            {"file_limit", "File Size Limit"},
            {"stack_limit", "Stack Limit"},
            {"job_cpu_limit", "Job CPU Limit"},
            {"wall_clock_limit", "Wall Clock Limit"}},
           out);
    // Two widgets may show the same text, as NodeModel_TPN and tasks_per_node do. Each still needs
    // its own row, since the lookup goes by widget name.
    labels("nodes",
           {{"node_model", "Node Model"},
            {"NodeModel_TPN", "Tasks per Node"},
            {"NodeModel_TT", "Total Tasks"},
            {"NodeModel_Block", "Blocking"},
            {"NodeModel_TaskGeom", "Task Geometry"},
            {"min_nodes", "Minimum Nodes"},
            {"max_nodes", "Maximum Nodes"},
            {"tasks_per_node", "Tasks per Node"},
            {"total_tasks", "Total Tasks"},
            {"Blocking", "Blocking"},
            {"None", "None"},
            {"Integer", "Integer"},
            {"Unlimited", "Unlimited"},
            {"task_geometry", "Task Geometry"},
            {"Create_Geometry", "Create..."}},
           out);
    labels("ckpt",
           {{"ckpt_file", "Checkpoint File"},
            {"ckpt_dir", "Checkpoint Directory"},
            {"ckpt_exec_dir", "Executable Directory"},
            {"ckpt_time_limit", "Checkpoint Time Limit"}},
           out);
    // The two calls add 24 lines in all, twelve for each protocol.
    protocol_labels("MPI", out);
    protocol_labels("RDMX", out);
    labels("vx",
           {{"VX_Request", "Request"},
            {"VX_BySize", "By Size"},
            {"VX_ByShape", "By Shape"},
            {"VX_ByPartition", "By Partition"},
            {"VX_Size", "Size"},
            {"VX_Shape", "Shape"},
            {"VX_Partition", "Partition"},
            {"VX_Connection", "Connection"},
            {"Torus", "Torus"},
            {"Mesh", "Mesh"},
            {"Prefer_Torus", "Prefer Torus"},
            {"VX_Rotate", "Rotate"},
            {"True", "True"},
            {"False", "False"},
            {"VX_Memory", "Memory"},
            {"VX_Requirement", "Requirements"}},
           out);
    // Required, Preferred and None occur in both the memory and the adapter group, so the group is
    // part of the widget name: MCM_MEM_REQ and MCM_SNI_REQ share a text but not a line.
    labels("mcmopts",
           {{"MCM_MEM", "Memory Affinity"},
            {"MCM_MEM_REQ", "Required"},
            {"MCM_MEM_PREF", "Preferred"},
            {"MCM_MEM_NONE", "None"},
            {"MCM_SNI", "Adapter Affinity"},
            {"MCM_SNI_REQ", "Required"},
            {"MCM_SNI_PREF", "Preferred"},
            {"MCM_SNI_NONE", "None"},
            {"MCM_ALLOC", "Task Allocation"},
            {"MCM_DISTRIBUTE", "Distribute"},
            {"MCM_ACCUMULATE", "Accumulate"}},
           out);
    labels("script", {{"label", "Job script (the lines after the job's statements)"}}, out);
    // The input and the output file window are separate windows, so the same row is needed once
    // under each name.
    labels("clinfile", {{"Add_Row", "Add Row"}}, out);
    labels("cloutfile", {{"Add_Row", "Add Row"}}, out);
    labels("tgeometry", {{"Save", "Save"}}, out);
}

}  // namespace

// Builds the whole list in a fixed order: general settings, report form, sort dialogs, builder,
// then menus. The returned vector owns the strings, so character pointers taken from them hold
// only as long as it lives unchanged.
std::vector<std::string> fallback_resource_lines() {
    // General lines such as "*title" are defaults; a line that names a window, such as
    // "*jobsort.title", is more specific and wins for that window. The main geometry is tied to
    // the application class with a dot, so 740x800 does not spread to the other windows.
    std::vector<std::string> out = {
        "*keyboardFocusPolicy: pointer",
        std::string(kAppClass) + ".geometry: 740x800",
        "*title: Queuewright",
        "*job_status*background: steelblue",
        "*job_status*foreground: white",
        "*machine_status*background: cadetblue",
        "*machine_status*foreground: white",
        "*message_area*background: dodgerblue",
        "*message_area*foreground: white",
        "*job_status.height: 250",
        "*machine_status.height: 250",
        "*job_status*scrheadings.height: 28",
        "*machine_status*scrheadings.height: 28",
        "*fontList: fixed",
        "*renderTable: fixed",
        "*jobsort.title: Set Job Sort Parameters",
        "*hostsort.title: Set Machine Sort Parameters",
        "*jobsort*Primary.labelString: Primary Sort",
        "*jobsort*Secondary.labelString: Secondary Sort",
        "*hostsort*Primary.labelString: Primary Sort",
        "*hostsort*Secondary.labelString: Secondary Sort",
        "*movespool.title: Move Spool",
        "*all_classes.labelString: All",
        "*submit.title: Submit a Job",
        "*submit.geometry: +50+300",
        "*submit*OK.labelString: OK",
        "*submit*Change_Cluster.labelString: Change Cluster",
        "*errdetails.title: Submit Error",
        "*errdetails.geometry: +50+350",
        "*errdetails*text.width: 713",
        "*errdetails*text.height: 173",
        "*errdetails*text.foreground: MidnightBlue",
        "*errdetails*text.background: Grey",
        "*help*text.width: 775",
        "*help*text.height: 475",
        "*help.geometry: +190+200",
        "*help*text.foreground: white",
        "*help*text.background: DarkOrchid",
        "*help*text.scrollHorizontal: False",
        "*help*text.wordWrap: True",
        "*details.title: Information",
        "*reporter.geometry: 745x460+103+150",
        "*reporter.title: Accounting Report",
        "*reporter*radioform.Format.labelString: Format",
        "*details*text.width: 713",
        "*details*text.height: 533",
        "*details*text.foreground: white",
        "*details*text.background: DarkSlateBlue",
        "*fss_popup.title: User and Group Shares",
        "*fss*Users.labelString: For these Users",
        "*fss*Groups.labelString: For these Groups",
    };
    // The names are those of the Field tables in forms.cpp, which also name the label widgets. One
    // "choices" row serves the buttons of both Type and Section, because both buttons bear that
    // name.
    labels("reporter",
           {{"User", "User ID"},
            {"Class", "Class"},
            {"QwrtGroup", "Qwrt Group"},
            {"UnixGroup", "UNIX Group"},
            {"Host", "Allocated Host"},
            {"Jobid", "Job ID"},
            {"Type", "Report Type"},
            {"Section", "Section"},
            {"Start", "Start Date - From"},
            {"End", "End Date - From"},
            {"StartTo", "To"},
            {"EndTo", "To"},
            {"Input", "Input data file"},
            {"Output", "Output to file ..."},
            {"choices", "Choices"}},
           out);
    // Labels and names are paired by index, ten of each, and the loop below has that count written
    // in. At index 1 the widget by_Name reads "Sort by Owner".
    const char* job_sort_labels[] = {"Sort by Submitting Machine", "Sort by Owner", "Sort by Submission Time",
                                     "Sort by State", "Sort by Priority", "Sort by Class", "Sort by Group",
                                     "Sort by Running Machine", "Sort by Dispatch Order", "No Sort"};
    const char* job_sort_names[] = {"by_Machine", "by_Name", "by_Submission_Time", "by_State", "by_Priority",
                                    "by_Class", "by_Group", "by_Run_Mach", "by_Dispatch", "NoSort"};
    for (int i = 0; i < 10; ++i)
        out.push_back(std::string("*jobsort*") + job_sort_names[i] + ".labelString: " + job_sort_labels[i]);
    // The same pairing with eleven entries. Here by_Name reads "Sort by Name"; the hostsort prefix
    // keeps it apart from the by_Name of the job sort.
    const char* host_sort_labels[] = {"Sort by Name", "Sort by Schedd", "Sort by InQ",  "Sort by Act",
                                      "Sort by Startd", "Sort by Run",  "Sort by LdAvg", "Sort by Idle",
                                      "Sort by Arch", "Sort by OpSys",  "No Sort"};
    const char* host_sort_names[] = {"by_Name",  "by_Schedd", "by_Queue", "by_Active", "by_Startd", "by_Run",
                                     "by_LdAvg", "by_Idle",   "by_Arch",  "by_OpSys",  "NoSort"};
    for (int i = 0; i < 11; ++i)
        out.push_back(std::string("*hostsort*") + host_sort_names[i] + ".labelString: " + host_sort_labels[i]);
    builder_lines(out);
    // Pairs a pane's widget name with its menu bar table. The pointers refer to the shared menu
    // tables, which are read but not copied here.
    struct Pane {
        const char* name;
        const MenuBarRow* rows;
    } panes[] = {{"job_status", job_menu_items}, {"machine_status", machine_menu_items},
                 {"message_area", message_menu_items}};
    // Menu lines are collected apart from the finished ones so that repeats can be dropped before
    // they are added.
    std::vector<std::string> menus;
    // Each bar ends at a row with a null name. The row's name starts the widget names of its
    // items; no line is written for the row itself.
    for (const Pane& p : panes)
        for (const MenuBarRow* r = p.rows; r->name; ++r) label_lines(p.name, r->items, r->name, menus);
    // The File menus are alike in every pane: their lines come once.
    std::set<std::string> seen(out.begin(), out.end());
    // A line is kept the first time it is met, which preserves the order of the tables. Whole
    // lines are compared, and the set already holds everything written so far, so a menu line
    // equal to an earlier line is dropped as well.
    for (const std::string& l : menus)
        if (seen.insert(l).second) out.push_back(l);
    return out;
}
