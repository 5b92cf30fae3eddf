// The harness of the keyword road: a table of rows, each a small job
// submitted with qwsubmit to one live cluster and checked where a user
// looks: what qwsubmit says, what qwq -l, -r and -s show, what the program
// found (its environment, limits, directory, arguments, shell and input),
// the files it wrote and the job's history record.
//
// Every row runs beside the others.  A row's program (the probe, below)
// writes its report and then waits for the row's go file, so the step is
// still running when the listings are taken; the test then lets it end and
// waits for the history record.  Nothing waits for a fixed time: a row gives
// up on an event only once the whole cluster has been quiet (no row of the
// table started, ended or changed) for a long while.
//
// A row that a known fault fails today names that fault; the test reports
// it as an expected failure while it fails, and fails when it passes (so
// the mark goes once the fault is mended).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../schedd/RoadCluster.h"

namespace qwroad {

using qwtest::Clock;
using qwtest::CommandResult;

// Where a row's job ends up.
enum class Outcome {
    Refused,  // qwsubmit refuses the file with the row's message
    Ends,     // the step runs (its program reports) and the job ends
    Waits,    // the step waits; qwq -s gives the row's message
    NeverRuns,  // qwsubmit refuses it with the message, or qwq -s gives the message
                // while it waits, or it ends Not Run; its program never runs
};

// An extra command run when the row's listings are taken, and the lines
// its output must hold.
struct Also {
    std::string program;  // a command name: qwstatus, qwq, qwclass ...
    std::vector<std::string> args;
    std::vector<std::string> needles;
};

// One row of the table.  Texts may hold these marks, replaced before use:
//   @D  the row's directory (also its initialdir unless it gives one)
//   @J  the job's id, @S the checked step's id, @H this host (node 0)
//   @N1 @N2 @N3  the other machines, @SH @BASH the real paths of /bin/sh
//   and /bin/bash, @ARCH the machine's architecture
struct Row {
    explicit Row(std::string n) : name(std::move(n)) {}

    std::string name;
    std::vector<std::string> lines;   // "keyword = value" statements ("queue" ends a step)
    Outcome outcome = Outcome::Ends;
    std::string message;              // Refused: in qwsubmit's output; Waits: in qwq -s
    int step = 0;                     // the step whose listings and program are checked
    int tasks = 1;                    // the reports that step's program writes
    bool bare = false;                // no default output, error, initialdir and class
    std::set<std::string> skipped;    // defaults left out
    bool let_end = false;             // the step ends by itself (no go file)
    std::vector<std::string> listing, xlisting;                 // qwq -l, qwq -x -l
    std::vector<std::pair<std::string, std::string>> raw;       // qwq -r: "[n:]%code" -> value
    std::vector<std::string> program;                           // the report's lines
    std::vector<std::pair<std::string, std::string>> files;     // a file of @D -> a line of it
    std::vector<std::string> history, summary;                  // history record, qwsummary -l
    std::vector<std::string> before;                            // commands before the listings
    std::vector<Also> also;
    std::string release;              // Waits: a command that lets the step run, then it ends
    std::string fault;                // the known fault that fails the row today

    Row& with(const std::string& statement) {
        lines.push_back(statement);
        return *this;
    }
    Row& refused(const std::string& m) {
        outcome = Outcome::Refused;
        message = m;
        return *this;
    }
    Row& waits(const std::string& m) {
        outcome = Outcome::Waits;
        message = m;
        return *this;
    }
    Row& then(const std::string& command) {
        release = command;
        return *this;
    }
    Row& checks_step(int s) {
        step = s;
        return *this;
    }
    Row& with_tasks(int n) {
        tasks = n;
        return *this;
    }
    Row& no_defaults() {
        bare = true;
        return *this;
    }
    Row& without(const std::string& keyword) {
        skipped.insert(keyword);
        return *this;
    }
    Row& never_runs(const std::string& m) {
        outcome = Outcome::NeverRuns;
        message = m;
        return *this;
    }
    Row& ends_by_itself() {
        let_end = true;
        return *this;
    }
    Row& listed(const std::string& line) {
        listing.push_back(line);
        return *this;
    }
    Row& listed_x(const std::string& line) {
        xlisting.push_back(line);
        return *this;
    }
    Row& shows(const std::string& code, const std::string& value) {
        raw.emplace_back(code, value);
        return *this;
    }
    Row& found(const std::string& line) {
        program.push_back(line);
        return *this;
    }
    Row& file(const std::string& name, const std::string& line) {
        files.emplace_back(name, line);
        return *this;
    }
    Row& recorded(const std::string& needle) {
        history.push_back(needle);
        return *this;
    }
    Row& summarised(const std::string& line) {
        summary.push_back(line);
        return *this;
    }
    Row& first(const std::string& command) {
        before.push_back(command);
        return *this;
    }
    Row& and_lists(const std::string& program_name, std::vector<std::string> args, std::vector<std::string> needles) {
        also.push_back({program_name, std::move(args), std::move(needles)});
        return *this;
    }
    Row& known(const std::string& f) {
        fault = f;
        return *this;
    }

    // The keywords the row's job command file uses (lower case).
    std::set<std::string> keywords() const {
        std::set<std::string> out;
        for (const std::string& l : lines) {
            std::string k = l.substr(0, l.find('='));
            while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
            for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.insert(k);
        }
        return out;
    }
    // The qwq -r codes the row checks ("%jn" ...).
    std::set<std::string> codes() const {
        std::set<std::string> out;
        for (const auto& r : raw) out.insert(r.first.substr(r.first.find('%')));
        return out;
    }
};

// One check of qwstatus -r against a machine of the cluster.
struct MachineField {
    std::string code;  // "%n" ...
    // The value expected of node i: a text, "~regex", or empty for a
    // check done by near instead.
    std::function<std::string(int)> expected;
    // A number within a share of a value read off the machine.
    std::function<bool(int, const std::string&, std::string&)> near;
    std::string fault;
};

// ---- texts ----

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

inline std::string trimmed(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A listing line with its blanks trimmed and runs of blanks made one.
inline std::string normalised(const std::string& line) {
    std::string out;
    for (char c : trimmed(line)) {
        if (c == '\t') c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Whether text holds the needle: "~regex" is searched for in the whole
// text; "!x" holds when no line begins with x; any other needle must be a
// whole line (blanks normalised on both sides).
inline bool holds(const std::string& text, const std::string& needle) {
    if (!needle.empty() && needle[0] == '~') {
        try {
            return std::regex_search(text, std::regex(needle.substr(1)));
        } catch (const std::regex_error&) {
            return false;
        }
    }
    if (!needle.empty() && needle[0] == '!') {
        const std::string n = normalised(needle.substr(1));
        for (const std::string& l : lines_of(text))
            if (normalised(l).compare(0, n.size(), n) == 0) return false;
        return true;
    }
    const std::string n = normalised(needle);
    for (const std::string& l : lines_of(text))
        if (normalised(l) == n) return true;
    return false;
}

// Whether a command's output holds the needle: "~regex" is searched for,
// any other needle is a part of the text.
inline bool says(const std::string& text, const std::string& needle) {
    return !needle.empty() && needle[0] == '~' ? holds(text, needle) : text.find(needle) != std::string::npos;
}

// The line of the listing that begins with label, for a failure message.
inline std::string line_with(const std::string& text, const std::string& needle) {
    std::string label = needle;
    if (!label.empty() && (label[0] == '~' || label[0] == '!')) return std::string();
    const std::size_t sep = label.find_first_of(":=");
    label = normalised(label.substr(0, sep == std::string::npos ? label.size() : sep + 1));
    for (const std::string& l : lines_of(text))
        if (normalised(l).compare(0, label.size(), label) == 0) return normalised(l);
    return "(no such line)";
}

// The block of one step in a qwq -l listing.
inline std::string step_block(const std::string& listing, const std::string& step) {
    const std::string head = "===== Job Step " + step + " =====";
    const std::size_t at = listing.find(head);
    if (at == std::string::npos) return std::string();
    const std::size_t end = listing.find("===== Job Step ", at + head.size());
    return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Seconds since the epoch of a raw listing date "MM/DD/YYYY HH:MM"; -1
// when it is none.
inline long raw_date(const std::string& v) {
    std::tm tm{};
    if (std::sscanf(v.c_str(), "%d/%d/%d %d:%d", &tm.tm_mon, &tm.tm_mday, &tm.tm_year, &tm.tm_hour, &tm.tm_min) != 5)
        return -1;
    tm.tm_mon -= 1;
    tm.tm_year -= 1900;
    tm.tm_isdst = -1;
    return static_cast<long>(std::mktime(&tm));
}

inline void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::string real_path(const std::string& p) {
    char buf[4096];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

inline std::string machine_arch() {
    utsname u{};
    return ::uname(&u) == 0 ? u.machine : "";
}

// A local time as the job command file takes it, seconds from now.
inline std::string startdate_in(long seconds, std::time_t* at = nullptr) {
    const std::time_t t = std::time(nullptr) + seconds;
    if (at) *at = t;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

inline std::string raw_minute(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
}

// ---- the probe ----

// The program of most rows, as a shell script: it reports what it found
// into r.<step>.<task>.<pid> of its row's directory (written whole, then
// renamed), writes a line to its output and one to its error file, and
// waits for the row's go file (go.<step> lets one step go).  A soft limit's SIGXCPU is noted, not fatal.
inline std::string probe_script(const std::string& dir) {
    return "trap 'echo xcpu >> " + dir + "/xcpu' XCPU\n"
           "S=${QW_STEP_ID:-unknown.0.x}; S=${S##*.}\n"
           "T=" + dir + "/t.$S.${QW_TASK_ID:-x}.$$\n"
           "{\n"
           "echo \"pwd=$(pwd)\"\n"
           "echo \"zero=$0\"\n"
           "echo \"args=$*\"\n"
           "echo \"argc=$#\"\n"
           "echo \"shell=$(readlink /proc/$$/exe)\"\n"
           "read -r line; echo \"stdin=$line\"\n"
           "echo \"uid=$(id -u)\"\n"
           "echo \"umask=$(umask)\"\n"
           "env | LC_ALL=C sort | sed 's/^/env:/'\n"
           "awk 'NR > 1 { n = substr($0, 1, 25); sub(/ +$/, \"\", n); split(substr($0, 27), f, \" \");"
           " print \"lim:\" n \"=\" f[1] \"/\" f[2] }' /proc/$$/limits\n"
           "echo done\n"
           "} > $T 2>&1\n"
           "mv $T " + dir + "/r.$S.${QW_TASK_ID:-x}.$$\n"
           "echo probe-out\n"
           "echo probe-err >&2\n"
           "while [ ! -e " + dir + "/go ] && [ ! -e " + dir + "/go.$S ]; do sleep 0.1; done\n"
           "exit 0\n";
}

// ---- the run ----

// A counting semaphore: how many commands run at once.
class Gate {
public:
    explicit Gate(int n) : free_(n) {}
    void enter() {
        std::unique_lock<std::mutex> hold(lock_);
        cv_.wait(hold, [this] { return free_ > 0; });
        --free_;
    }
    void leave() {
        std::lock_guard<std::mutex> hold(lock_);
        ++free_;
        cv_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    int free_;
};

// What became of one row: the failures its checks found, and what the
// user saw, printed with a failure.
struct Result {
    std::vector<std::string> failures;
    double seconds = 0;  // from the submission to the last check
    std::string seen;
    std::string job;
};

// How long the cluster may be quiet before a row stops waiting for an
// event: every row's step, had it started, would have moved by then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kQuietMs = 150000;
#else
constexpr int kQuietMs = 60000;
#endif
// The bound of the whole table.
constexpr int kWholeTableMs = 900000;

class Table {
public:
    Table(qwtest::Road& road, std::map<std::string, std::string> marks) : road_(road), marks_(std::move(marks)) {
        start_ = Clock::now();
        progress();
    }

    // The text with its marks replaced, the longest first (@SH before @S).
    std::string mark(std::string text, const std::map<std::string, std::string>& more = {}) const {
        std::vector<std::pair<std::string, std::string>> all(more.begin(), more.end());
        all.insert(all.end(), marks_.begin(), marks_.end());
        std::stable_sort(all.begin(), all.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        for (const auto& m : all) text = replace_all(text, m.first, m.second);
        return text;
    }

    // A command of the cluster, at most a few at once, its output in dir.
    CommandResult command(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                          int timeout_ms = 120000) {
        gate_.enter();
        CommandResult r = qwtest::run_command(program, args, road_.tree().path("Qwrt_config"), dir, -1, timeout_ms);
        gate_.leave();
        return r;
    }
    // A command line run by /bin/sh in dir, the commands on its PATH.
    CommandResult shell(const std::string& line, const std::string& dir) {
        return command("/bin/sh", {"-c", "PATH=" + bin_dir() + ":$PATH; cd '" + dir + "' && " + line}, dir);
    }
    // Where the commands are.
    static std::string bin_dir() { return std::string(QW_QWQ_PATH).substr(0, std::string(QW_QWQ_PATH).rfind('/')); }

    void progress() { last_progress_ms_ = ms_since_start(); }

    // Waits until pred holds; false once the cluster has been quiet for
    // kQuietMs (and this wait has lasted that long), or the table's bound
    // has passed.
    bool wait_for(const std::function<bool()>& pred, int step_ms = 200) {
        const long begun = ms_since_start();
        for (;;) {
            if (pred()) return true;
            const long now = ms_since_start();
            if (now - last_progress_ms_ > kQuietMs && now - begun > kQuietMs) return pred();
            if (now > kWholeTableMs) return pred();
            std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        }
    }

    // The history record of the job: its line of the history file.
    std::string history_of(const std::string& job) const {
        for (const std::string& l : lines_of(road_.tree().read("spool/history")))
            if (l.compare(0, job.size() + 1, job + " ") == 0) return l;
        return std::string();
    }

    Result run(const Row& row);

private:
    long ms_since_start() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

    qwtest::Road& road_;
    std::map<std::string, std::string> marks_;
    Gate gate_{8};
    Clock::time_point start_;
    std::atomic<long> last_progress_ms_{0};
};

// The reports of a step's program in dir: the text of each.
inline std::vector<std::string> reports(const std::string& dir, int step) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    const std::string prefix = "r." + std::to_string(step) + ".";
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
            out.push_back(qwtest::read_file(dir + "/" + e->d_name));
    ::closedir(d);
    return out;
}

inline std::string job_of(const std::string& out) {
    static const std::regex id("The job \"([^\"]+)\"");
    std::smatch m;
    return std::regex_search(out, m, id) ? m[1].str() : std::string();
}

inline Result Table::run(const Row& row) {
    Result res;
    const Clock::time_point begun = Clock::now();
    struct Timer {
        Result& r;
        Clock::time_point b;
        ~Timer() { r.seconds = std::chrono::duration<double>(Clock::now() - b).count(); }
    } timer{res, begun};
    auto fail = [&](const std::string& what) { res.failures.push_back(what); };
    const std::string dir = road_.tree().path("work/rows/" + row.name);
    ::mkdir(road_.tree().path("work/rows").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    // @IN60S: a start date a minute after the row's submission.
    std::map<std::string, std::string> local{{"@D", dir}, {"@IN60S", startdate_in(60)}};

    // The job command file: the row's statements, the defaults it does
    // not give, a queue line when it has none, then the probe.
    std::string file = "#!/bin/sh\n";
    bool queued = false;
    std::set<std::string> given = row.keywords();
    if (!row.bare) {
        const std::vector<std::pair<std::string, std::string>> defaults{
            {"output", dir + "/out"}, {"error", dir + "/err"}, {"initialdir", dir}, {"class", "small"}};
        for (const auto& d : defaults)
            if (!given.count(d.first) && !row.skipped.count(d.first))
                file += "# @ " + d.first + " = " + d.second + "\n";
    }
    for (const std::string& l : row.lines) {
        file += "# @ " + mark(l, local) + "\n";
        queued = trimmed(l) == "queue";
    }
    if (!queued) file += "# @ queue\n";
    file += probe_script(dir);
    put(dir + "/job.cmd", file);
    put(dir + "/probe.sh", "#!/bin/sh\n" + probe_script(dir));
    ::chmod((dir + "/probe.sh").c_str(), 0755);
    put(dir + "/in", "line of input\n");
    put(dir + "/exit3.sh", "#!/bin/sh\nexit 3\n");
    ::mkdir((dir + "/sub").c_str(), 0755);
    ::chmod((dir + "/exit3.sh").c_str(), 0755);

    // Submitted as a user submits it: qwsubmit in the row's directory.
    const CommandResult sub = shell("exec " + std::string(QW_SUBMIT_PATH) + " job.cmd", dir);
    progress();
    const std::string said = sub.out + sub.err;
    res.seen += "---- qwsubmit (exit " + std::to_string(sub.code) + ")\n" + said;
    if (row.outcome == Outcome::Refused) {
        if (sub.code == 0) fail("qwsubmit took the file; it should refuse it with \"" + row.message + "\"");
        if (!says(said, mark(row.message, local))) fail("qwsubmit does not say \"" + mark(row.message, local) + "\"");
        if (said.find("2512-051 This job has not been submitted to Queuewright.") == std::string::npos)
            fail("qwsubmit does not end with 2512-051");
        // Every line the user is shown is the command's own.
        for (const std::string& l : lines_of(said))
            if (!l.empty() && l.compare(0, 10, "qwsubmit: ") != 0) fail("qwsubmit printed \"" + l + "\"");
        if (!job_of(sub.out).empty()) {
            // Taken after all: out of the way of the other rows.
            command(QW_CANCEL_PATH, {job_of(sub.out)}, dir);
        }
        return res;
    }
    res.job = job_of(sub.out);
    if (row.outcome == Outcome::NeverRuns && sub.code != 0) {
        if (!says(said, mark(row.message, local)))
            fail("qwsubmit refuses the file without saying \"" + mark(row.message, local) + "\"");
        return res;
    }
    if (sub.code != 0 || res.job.empty()) {
        fail("qwsubmit refused the file: " + trimmed(said));
        return res;
    }
    const std::string step = res.job + "." + std::to_string(row.step);
    local["@J"] = res.job;
    local["@S"] = step;
    // The steps before the checked one run through.
    if (row.outcome == Outcome::Ends)
        for (int k = 0; k < row.step; ++k) put(dir + "/go." + std::to_string(k), "");

    // The event that lets the listings be taken: the step's program has
    // reported, or qwq -s says why it waits.
    std::string why;
    bool reached = false;
    if (row.outcome == Outcome::Ends) {
        reached = wait_for([&] {
            return static_cast<int>(reports(dir, row.step).size()) >= row.tasks || !history_of(res.job).empty();
        });
        reached = static_cast<int>(reports(dir, row.step).size()) >= row.tasks;
        if (!reached) {
            fail("the step's program did not report (" + std::to_string(reports(dir, row.step).size()) + " of " +
                 std::to_string(row.tasks) + " tasks)");
            why = command(QW_QWQ_PATH, {"-s", step}, dir).out;
            res.seen += "---- qwq -s " + step + "\n" + why;
        }
    } else if (row.outcome == Outcome::Waits) {
        const std::string needle = mark(row.message, local);
        reached = wait_for(
            [&] {
                why = command(QW_QWQ_PATH, {"-s", step}, dir).out;
                return holds(why, needle) || !history_of(res.job).empty();
            },
            1000);
        reached = holds(why, needle);
        res.seen += "---- qwq -s " + step + "\n" + why;
        if (!reached) fail("qwq -s does not say \"" + needle + "\"");
    } else {
        // A step that never runs: its program has not reported once the
        // cluster has done all else (the machines are free then), and qwq -s
        // says why; or it has ended Not Run.
        const std::string needle = mark(row.message, local);
        wait_for([&] { return !reports(dir, row.step).empty() || !history_of(res.job).empty(); }, 1000);
        why = command(QW_QWQ_PATH, {"-s", step}, dir).out;
        const bool ran = !reports(dir, row.step).empty();
        const bool not_run = !ran && history_of(res.job).find(",not_run,") != std::string::npos;
        reached = !ran && (not_run || holds(why, needle));
        res.seen += "---- qwq -s " + step + "\n" + why;
        if (ran) fail("the step ran, though it never should");
        else if (!reached) fail("qwq -s does not say \"" + needle + "\"");
    }
    // Only what the cluster does counts as progress: a row that gives up
    // is none (else the rows that give up would keep each other waiting).
    if (reached && row.outcome != Outcome::NeverRuns) progress();

    for (const std::string& c : row.before) {
        const CommandResult r = shell(mark(c, local), dir);
        res.seen += "---- " + mark(c, local) + " (exit " + std::to_string(r.code) + ")\n" + r.out + r.err;
    }

    // The listings, of every step of the job.
    const std::string listing = command(QW_QWQ_PATH, {"-l", res.job}, dir).out;
    const std::string block = step_block(listing, step);
    res.seen += "---- qwq -l " + res.job + "\n" + listing;
    static const std::regex of_step("^([0-9]+):(.*)$");
    for (const std::string& n : row.listing) {
        // "<n>:line" is a line of step n's block.
        std::string needle = mark(n, local);
        std::string in = block;
        std::smatch m;
        if (std::regex_match(needle, m, of_step)) {
            in = step_block(listing, res.job + "." + m[1].str());
            needle = m[2].str();
        }
        if (!holds(in, needle)) fail("qwq -l: no \"" + n + "\", but \"" + line_with(in, needle) + "\"");
    }
    if (!row.xlisting.empty()) {
        const std::string x = command(QW_QWQ_PATH, {"-x", "-l", res.job}, dir).out;
        const std::string xb = step_block(x, step);
        res.seen += "---- qwq -x -l " + res.job + "\n" + x;
        for (const std::string& n : row.xlisting) {
            const std::string needle = mark(n, local);
            if (!holds(xb, needle)) fail("qwq -x -l: no \"" + needle + "\", but \"" + line_with(xb, needle) + "\"");
        }
    }
    if (!row.raw.empty()) {
        std::vector<std::string> args{"-r", "%id"};
        std::vector<std::string> seen_codes;
        for (const auto& r : row.raw) {
            const std::string code = r.first.substr(r.first.find('%'));
            if (code != "%id" && std::find(seen_codes.begin(), seen_codes.end(), code) == seen_codes.end()) {
                seen_codes.push_back(code);
                args.push_back(code);
            }
        }
        args.push_back(res.job);
        const CommandResult r = command(QW_QWQ_PATH, args, dir);
        res.seen += "---- qwq";
        for (const std::string& a : args) res.seen += " " + a;
        res.seen += "\n" + r.out + r.err;
        std::map<std::string, std::vector<std::string>> by_step;
        for (const std::string& l : lines_of(r.out)) {
            std::vector<std::string> f;
            std::size_t b = 0;
            for (std::size_t e; (e = l.find('!', b)) != std::string::npos; b = e + 1) f.push_back(l.substr(b, e - b));
            f.push_back(l.substr(b));
            if (!f.empty()) by_step[f[0]] = f;
        }
        for (const auto& want : row.raw) {
            const std::size_t pct = want.first.find('%');
            const std::string code = want.first.substr(pct);
            const std::string of = pct > 0 ? res.job + "." + want.first.substr(0, pct - 1) : step;
            std::size_t index = 0;
            if (code != "%id")
                index = 1 + static_cast<std::size_t>(std::find(seen_codes.begin(), seen_codes.end(), code) -
                                                     seen_codes.begin());
            const auto it = by_step.find(of);
            std::string got = "(no line)";
            if (it != by_step.end()) got = index < it->second.size() ? it->second[index] : "(no field)";
            const std::string expected = mark(want.second, local);
            bool ok = got == expected;
            if (expected.compare(0, 5, "@TIME") == 0) {
                // A date of this run: within two minutes of now.
                const long t = raw_date(got);
                ok = t > 0 && std::labs(static_cast<long>(std::time(nullptr)) - t) <= 600;
            } else if (!expected.empty() && expected[0] == '~') {
                ok = holds(got, expected);
            }
            if (!ok) fail("qwq -r " + want.first + ": \"" + got + "\", expected \"" + expected + "\"");
        }
    }
    for (const Also& a : row.also) {
        std::vector<std::string> args;
        for (const std::string& w : a.args) args.push_back(mark(w, local));
        const std::string program = a.program.find('/') == std::string::npos ? bin_dir() + "/" + a.program : a.program;
        const CommandResult r = command(program, args, dir);
        std::string line = a.program.substr(a.program.rfind('/') + 1);
        for (const std::string& w : args) line += " " + w;
        res.seen += "---- " + line + "\n" + r.out + r.err;
        // What the user sees: a refusal comes on standard error.
        const std::string shown = r.out + r.err;
        for (const std::string& n : a.needles) {
            const std::string needle = mark(n, local);
            if (!holds(shown, needle)) fail(line + ": no \"" + needle + "\", but \"" + line_with(shown, needle) + "\"");
        }
    }

    // Let the step end: its go file, or the row's command for a step that
    // waits (else it is cancelled).  A step that did not get where it
    // should is cancelled.
    if (!row.let_end) put(dir + "/go", "");
    bool to_end = row.outcome == Outcome::Ends && reached;
    if (!reached || row.outcome == Outcome::NeverRuns) command(QW_CANCEL_PATH, {res.job}, dir);
    if (row.outcome == Outcome::Waits && reached) {
        if (!row.release.empty()) {
            const CommandResult r = shell(mark(row.release, local), dir);
            res.seen += "---- " + mark(row.release, local) + " (exit " + std::to_string(r.code) + ")\n" + r.out + r.err;
            to_end = true;
        } else {
            command(QW_CANCEL_PATH, {res.job}, dir);
        }
    }
    if (to_end && row.outcome == Outcome::Waits) {
        wait_for([&] {
            return static_cast<int>(reports(dir, row.step).size()) >= row.tasks || !history_of(res.job).empty();
        });
        if (static_cast<int>(reports(dir, row.step).size()) < row.tasks) {
            fail("after \"" + mark(row.release, local) + "\" the step's program did not report");
            to_end = false;
            command(QW_CANCEL_PATH, {res.job}, dir);
        } else {
            progress();
        }
    }
    std::string record;
    if (!wait_for([&] { return !(record = history_of(res.job)).empty(); })) {
        fail("the job did not end (no history record)");
        command(QW_CANCEL_PATH, {res.job}, dir);
    } else if (to_end) {
        progress();
    }
    res.seen += "---- history\n" + record + "\n";
    for (const std::string& n : row.history) {
        const std::string needle = mark(n, local);
        const bool ok = !needle.empty() && needle[0] == '~' ? holds(record, needle)
                                                            : record.find(needle) != std::string::npos;
        if (!ok) fail("history record: no \"" + needle + "\"");
    }
    if (!row.summary.empty()) {
        const CommandResult r = command(QW_SUMMARY_PATH, {"-l", "-j", res.job}, dir);
        res.seen += "---- qwsummary -l -j " + res.job + "\n" + r.out + r.err;
        for (const std::string& n : row.summary)
            if (!holds(r.out, mark(n, local))) fail("qwsummary -l: no \"" + mark(n, local) + "\"");
    }

    // What the program found.
    if (reached || to_end) {
        std::string report;
        for (const std::string& r : reports(dir, row.step)) report += r;
        res.seen += "---- the program's report\n" + report;
        for (const std::string& n : row.program) {
            const std::string needle = mark(n, local);
            if (needle.compare(0, 7, "#nodes=") == 0) {
                // The machines the tasks ran on: their execute directories.
                std::set<std::string> nodes;
                static const std::regex zero("zero=(.*)/execute/");
                for (const std::string& l : lines_of(report)) {
                    std::smatch m;
                    if (std::regex_search(l, m, zero)) nodes.insert(m[1].str());
                }
                if (std::to_string(nodes.size()) != needle.substr(7))
                    fail("the tasks ran on " + std::to_string(nodes.size()) + " machines, not " + needle.substr(7));
                continue;
            }
            if (!holds(report, needle)) fail("the program found no \"" + needle + "\"");
        }
    }
    for (const auto& f : row.files) {
        const std::string path = f.first[0] == '/' ? mark(f.first, local) : dir + "/" + mark(f.first, local);
        const std::string text = qwtest::read_file(path);
        if (!holds(text, mark(f.second, local)))
            fail(path + ": no \"" + mark(f.second, local) + "\" in \"" + trimmed(text) + "\"");
    }
    return res;
}

}  // namespace qwroad
