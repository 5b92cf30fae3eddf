/*
 * Keeps the scheduling daemon's job queue: a submitted job is checked, appended to the journal and
 * only then acknowledged, while memory holds a small QueuedJob with the record's offset. build_job
 * makes the full job again from that record whenever one is needed. At start, config calls
 * recover, which replays the journal through JournalImage::visit and swaps the result into the
 * live maps; startThreads then opens the listeners and starts the sender loop, which passes the
 * numbers in unsent_ to the central manager. A step ends through end_step, and the last one moves
 * its job from the queue to the history file. The queue, unsent_ and the next number are shared
 * under queue_mutex_, which is let go before a job is read back or parsed.
 */
#include "Schedd.h"
#include "RemoteCommands.h"
#include "RecordBytes.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "ScheddTransactions.h"
#include "StepQueue.h"
#include "cmd/Control.h"
#include "config/ConfigFile.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "log/Debug.h"
#include "model/FairShare.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/Status.h"
#include "model/Step.h"
#include "proxy/Credential.h"
#include "proxy/UserProxyClient.h"
#include "submit/Admission.h"
#include "submit/JobCommandFile.h"
#include "submit/Submit.h"
#include "trans/MachineQueue.h"

namespace {

const char* const kDefaultConfig = "/etc/Qwrt_config";
// Both names are taken relative to the spool directory. A changed journal name would leave a queue
// written under the old one unread at the next start.
const char* const kJournalName = "job_queue.journal";
const char* const kHistoryName = "history";

// How many of the latest history lines start-up checks against the file.
constexpr std::size_t kHistoryLinesChecked = 256;
// Bounds each read and write of a conversation with the user proxy.
constexpr int kUserProxyTimeoutS = 30;

// A job stays queued until each of its steps is in one of these states, so a state added to Step
// that means an end has to be added here too, or its job never leaves the queue.
bool terminal_state(int s) {
    return s == Step::COMPLETED || s == Step::REMOVED || s == Step::REJECTED || s == Step::NOTRUN ||
           s == Step::TERMINATED || s == Step::CANCELED || s == Step::VACATED || s == Step::SUBMISSION_ERR;
}


// How a step ended, from the state it ended in, where nothing more was
// known of it.
qwacct::EndHow end_from_state(int32_t state) {
    // NONE means the state alone does not tell, as for TERMINATED; end_step then leaves the
    // recorded reason as it was. CANCELED and REMOVED both count as a removal.
    switch (state) {
    case Step::COMPLETED: return qwacct::EndHow::COMPLETED;
    case Step::REMOVED:
    case Step::CANCELED: return qwacct::EndHow::REMOVED;
    case Step::REJECTED: return qwacct::EndHow::REJECTED;
    case Step::VACATED: return qwacct::EndHow::VACATED;
    case Step::NOTRUN: return qwacct::EndHow::NOT_RUN;
    default: return qwacct::EndHow::NONE;
    }
}

// This cluster's name in its multicluster.
std::string mcluster_name() {
    const QwCluster* c = QwConfig::this_cluster;
    return c ? std::string(c->cluster_name.chars()) : std::string();
}

// An empty result means the owner was not found, and unix_group_of does not keep it. A group id
// without a name is given as its number in text, which counts as a found group.
std::string looked_up_unix_group(const std::string& owner) {
    struct passwd pw, *pwp = nullptr;
    char buf[4096];
    if (getpwnam_r(owner.c_str(), &pw, buf, sizeof buf, &pwp) != 0 || !pwp) return std::string();
    struct group gr, *grp = nullptr;
    char gbuf[4096];
    if (getgrgid_r(pw.pw_gid, &gr, gbuf, sizeof gbuf, &grp) != 0 || !grp) return std::to_string(pw.pw_gid);
    return grp->gr_name;
}

// The owner's Unix group, kept a few seconds: a job is built several times
// within moments of its start and its end (its start order, the central
// manager's list, its history record), and each lookup reads the password
// and the group files.  An owner who is not found is looked up each time.
std::string unix_group_of(const std::string& owner) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kKept = std::chrono::seconds(5);
    constexpr std::size_t kMostOwners = 4096;
    // Both objects are allocated once and never destroyed, so the static destruction that exit()
    // runs cannot take them from a thread still using them.
    static std::mutex& mutex = *new std::mutex;
    static auto& kept = *new std::unordered_map<std::string, std::pair<std::string, Clock::time_point>>;
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lk(mutex);
        auto it = kept.find(owner);
        if (it != kept.end() && now - it->second.second < kKept) return it->second.first;
    }
    // Looked up with the mutex free, so one slow lookup does not hold up the other owners. Two
    // threads may look up the same owner at once; the later one simply stores its answer over the
    // first.
    std::string group = looked_up_unix_group(owner);
    if (group.empty()) return group;
    std::lock_guard<std::mutex> lk(mutex);
    // Emptying the whole table at 4096 owners bounds its memory without tracking ages. The cost is
    // one new lookup for each owner still in use.
    if (kept.size() >= kMostOwners) kept.clear();
    kept[owner] = {group, now};
    return group;
}

}  // namespace

bool step_has_ended(int state) { return terminal_state(state); }

// The finished history line travels inside the end record. That is what lets repair_history write
// the line after a crash between this record and the history file.
std::string encode_end_record(int32_t number, int32_t state, const std::string& line) {
    std::string out = "E";
    put32(out, static_cast<uint32_t>(number));
    put32(out, static_cast<uint32_t>(state));
    put_text(out, line);
    return out;
}

std::string encode_job_record(const JobRecord& r) {
    std::string out = "J";
    put32(out, static_cast<uint32_t>(r.number));
    put32(out, r.uid);
    put32(out, static_cast<uint32_t>(r.queue_date));
    put32(out, static_cast<uint32_t>(r.steps));
    put_text(out, r.owner);
    put_text(out, r.file_name);
    put_text(out, r.initial_dir);
    put_text(out, r.text);
    // The optional texts carry no tags and are known by position alone, so a later one forces the
    // earlier ones out, even empty. A job with only a spool id writes an empty origin first; a job
    // from another cluster writes origin, spool id and then its four texts; a job with none of
    // them stops after the command file text.
    const bool mc = !r.mc_submitting_cluster.empty();
    if (!r.origin.empty() || !r.spool_id.empty() || mc) put_text(out, r.origin);
    if (!r.spool_id.empty() || mc) put_text(out, r.spool_id);
    if (mc) {
        put_text(out, r.mc_submitting_cluster);
        put_text(out, r.mc_submitting_user);
        put_text(out, r.mc_requested);
        put_text(out, r.mc_sending_schedd);
    }
    return out;
}

// The job and its step records share one payload, and the decoder wants all of it. A replay
// therefore never finds the job taken over with part of its steps' records.
std::string encode_taken_job(const std::string& job_record, const std::vector<std::string>& step_records) {
    std::string out = "S";
    put_text(out, job_record);
    put32(out, static_cast<uint32_t>(step_records.size()));
    for (const std::string& r : step_records) put_text(out, r);
    return out;
}

int decode_taken_job(const std::string& payload, std::string& job_record, std::vector<std::string>& step_records) {
    if (payload.empty() || payload[0] != 'S') return 0;
    RecordReader rd{payload, 1};
    job_record = rd.text();
    const uint32_t n = rd.u32();
    step_records.clear();
    // Each part takes at least its length: a count beyond the bytes left
    // is no record.
    if (!rd.ok || n > (payload.size() - rd.at) / 4) return 0;
    for (uint32_t i = 0; i < n && rd.ok; ++i) step_records.push_back(rd.text());
    // Asking for a 'J' inside also rules out an 'S' within an 'S', so decode_job_record, which
    // calls this and then itself on the inner record, goes one level deep at most.
    return rd.ok && rd.at == payload.size() && !job_record.empty() && job_record[0] == 'J' ? 1 : 0;
}

std::string encode_host_record(const std::string& host) {
    std::string out = "H";
    put_text(out, host);
    return out;
}

// Reads a job from either of its forms: a plain 'J' record, or the 'J' inside an 'S' record, which
// must also have a spool id. Callers that read at a job's offset need not know which form is
// there. Use the result only when 1 is returned, since the fields are filled as they are read.
int decode_job_record(const std::string& payload, JobRecord& r) {
    if (!payload.empty() && payload[0] == 'S') {
        std::string job;
        std::vector<std::string> parts;
        return decode_taken_job(payload, job, parts) && decode_job_record(job, r) && !r.spool_id.empty() ? 1 : 0;
    }
    if (payload.empty() || payload[0] != 'J') return 0;
    // The optional fields are absent unless the record holds them.
    r = JobRecord();
    RecordReader rd{payload, 1};
    r.number = static_cast<int32_t>(rd.u32());
    r.uid = rd.u32();
    r.queue_date = static_cast<int32_t>(rd.u32());
    r.steps = static_cast<int32_t>(rd.u32());
    r.owner = rd.text();
    r.file_name = rd.text();
    r.initial_dir = rd.text();
    r.text = rd.text();
    // Bytes left over mean another optional text follows. The order here has to match
    // encode_job_record exactly, and a new field can only be added behind the last one if existing
    // journals are to stay readable.
    if (rd.ok && rd.at < payload.size()) r.origin = rd.text();
    if (rd.ok && rd.at < payload.size()) r.spool_id = rd.text();
    if (rd.ok && rd.at < payload.size()) {
        r.mc_submitting_cluster = rd.text();
        r.mc_submitting_user = rd.text();
        r.mc_requested = rd.text();
        r.mc_sending_schedd = rd.text();
        // The encoder writes these four texts only for a job with a submitting cluster, so an
        // empty one here cannot come from it.
        if (r.mc_submitting_cluster.empty()) return 0;
    }
    // The step count is bounded because from_record allocates one state for each step; a damaged
    // count must not decide the size of that allocation.
    return rd.ok && rd.at == payload.size() && r.number > 0 && r.steps > 0 && r.steps < 100000 ? 1 : 0;
}

// ---- a job of the queue ----

namespace {

// The owners' names of the queued jobs, one text each for the life of the
// process (a queue holds few owners, and a job's copy may outlive any one
// daemon object); a text here is never changed.
const std::string* shared_owner_name(const std::string& owner) {
    // Neither object is ever freed, and no name is erased. Elements of an unordered_set keep their
    // address when it grows, so the pointer handed out stays good for the life of the process.
    static std::mutex* mutex = new std::mutex;
    static std::unordered_set<std::string>* names = new std::unordered_set<std::string>;
    std::lock_guard<std::mutex> lk(*mutex);
    return &*names->insert(owner).first;
}

}  // namespace

// Gives owner and spool_id a text to refer to when a job has none, so they can return references
// without storing an empty string in each job.
const std::string QueuedJob::empty_;

// The details are copied in depth while the owner's name is shared. A copy taken under
// queue_mutex_ can therefore be read after the lock is released, even if the queue's own job
// changes or is erased.
QueuedJob::QueuedJob(const QueuedJob& o)
    : number(o.number),
      uid(o.uid),
      queue_date(o.queue_date),
      cm_state(o.cm_state),
      offset(o.offset),
      step_states(o.step_states),
      owner_(o.owner_),
      details_(o.details_ ? new QueuedJobDetails(*o.details_) : nullptr) {}

QueuedJob& QueuedJob::operator=(const QueuedJob& o) {
    // The temporary has to bind to a move assignment; with this operator alone the line would call
    // itself without end. Copying first also leaves the target unchanged if the copy throws.
    if (this != &o) *this = QueuedJob(o);
    return *this;
}

// Builds the in-memory form from the job record alone, so each step starts as IDLE. On replay the
// step records that follow bring states, runs, histories, changes and bindings up to date.
QueuedJob QueuedJob::from_record(const JobRecord& r, uint64_t offset) {
    QueuedJob q;
    q.number = r.number;
    q.uid = r.uid;
    q.queue_date = r.queue_date;
    q.offset = offset;
    q.set_owner(r.owner);
    q.step_states.assign(static_cast<std::size_t>(r.steps), static_cast<char>(Step::IDLE));
    if (!r.spool_id.empty()) q.set_spool_id(r.spool_id);
    // Keywords are read regardless of case.
    static const char kKeyword[] = "notification";
    // A cheap filter for mail_step, which otherwise has to rebuild the whole job to learn that no
    // mail is wanted. The word may stand anywhere in the text; a needless hit costs a rebuild, as
    // StepMails::wanted still decides. Only the job's text is lowered, so the keyword itself must
    // stay in lower case.
    q.may_mail = std::search(r.text.begin(), r.text.end(), kKeyword, kKeyword + sizeof kKeyword - 1,
                             [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) !=
                 r.text.end();
    return q;
}

void QueuedJob::set_owner(const std::string& owner) { owner_ = owner.empty() ? &empty_ : shared_owner_name(owner); }

// Number 12 on host n1 gives "n1.12". A job taken over from another spool answers with the
// identifier it already had, whatever number it is kept under here.
std::string QueuedJob::id_on(const std::string& host) const {
    if (details_ && !details_->spool_id.empty()) return details_->spool_id;
    return host + "." + std::to_string(number);
}

const std::string& QueuedJob::spool_id() const { return details_ ? details_->spool_id : empty_; }

void QueuedJob::set_spool_id(const std::string& id) {
    // Clearing an id that was never set must not create the details, which ordinary jobs do
    // without.
    if (id.empty() && !details_) return;
    details_for_change().spool_id = id;
}

// Details are made on first need, so a job without changes, bindings, histories or a spool id
// stays small. For a job in jobs_, call it under queue_mutex_.
QueuedJobDetails& QueuedJob::details_for_change() {
    if (!details_) details_.reset(new QueuedJobDetails);
    return *details_;
}

// Null means that nothing has been recorded for the step; reading does not create an entry, unlike
// step_history_for_change.
const qwacct::StepHistory* QueuedJob::step_history(std::size_t i) const {
    return details_ && i < details_->steps.size() ? &details_->steps[i] : nullptr;
}

qwacct::StepHistory* QueuedJob::step_history_for_change(std::size_t i) {
    if (i >= step_states.size()) return nullptr;
    std::vector<qwacct::StepHistory>& steps = details_for_change().steps;
    // Grown to the job's full number of steps at once, so that asking for a later step does not
    // move the entries and spoil a pointer given out before.
    if (steps.size() < step_states.size()) steps.resize(step_states.size());
    return &steps[i];
}

Schedd* Schedd::theSchedd = nullptr;

Schedd::Schedd() : QwNetProcess(2), debug_flags_(D_ALWAYS) {
    theSchedd = this;
    // Every step sends the central manager several reports in a row.
    negotiator_keep_idle_ms_ = MachineQueue::DAEMON_KEEP_IDLE_MS;
}

Schedd::~Schedd() {
    // Cleared only if it still points here: another object built since has put itself in its
    // place.
    if (theSchedd == this) theSchedd = nullptr;
}

// ---- options and configuration ----

int Schedd::initialize(int argc, char** argv) {
    QwNetProcess::initialize(argc, argv);
    config_file_ = configFile().chars();
    initCommandTable();
    register_schedd_commands(*this);
    register_ckpt_request_command(*this);
    register_remote_commands(*this);
    register_remote_queries(*this);
    return 0;
}

std::vector<OptionRow> Schedd::optionRows() { return commonOptionRows(); }

void Schedd::usage() {
    std::fprintf(stderr, "Usage: %s [-f] [-C <configuration file>]\n", programName().chars());
    exit(1);
}

// Order matters here. The settings come first because the host name depends on them, then the log,
// then the spool directory, and recover last of these, since it needs all three. The update
// interval is at most half the machine-update interval and at least one second: 120 against a
// machine interval of 100 becomes 50, and an interval of 1 halves to 0 and is raised to 1.
void Schedd::config() {
    const std::string path = config_file_.empty() ? kDefaultConfig : config_file_;
    readConfigurationOrExit(path.c_str(), "Schedd::config");
    QwCluster* c = QwConfig::this_cluster;
    if (!c) exit(1);
    updateSettings([&](NetProcessSettings& s) {
        s.key_file = c->cluster_key_file;
        s.cm_host = c->central_manager();
        s.cm_stream_port = c->negotiator_stream_port;
        if (!c->listen_address.empty()) s.listen_address = c->listen_address;
        if (!c->comm_dir.empty()) s.comm_directory = c->comm_dir;
        if (!c->schedd_machine_name.empty()) s.my_host = c->schedd_machine_name;
    });
    log_file_ = c->log_dir + "/ScheddLog";
    spool_dir_ = c->spool_dir.chars();
    if (c->startd_stream_port > 0) startd_port_ = c->startd_stream_port;
    // The central manager takes a machine down when it has heard nothing
    // from it for a machine-update interval; a host with no node daemon is
    // heard from by this daemon's updates alone, so they come at least twice
    // an interval.
    if (c->machine_update_interval > 0)
        update_interval_s_ = std::max(1, std::min(update_interval_s_, c->machine_update_interval / 2));
    // Read after the settings are updated, because the configuration may name this machine
    // otherwise. Job identifiers are built from this name and step identifiers are compared with
    // it.
    host_ = myHostName().chars();
    userproxy_path_ = c->program_path(string(), "qwuserproxy", running_program_directory()).chars();
    init_log();
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          QWRT_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    // An existing directory is the normal case on a restart. A new one is open to the daemon's own
    // user alone, as it holds the users' job command files.
    if (::mkdir(spool_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, "Cannot create the spool directory %s: %s; exiting.\n", spool_dir_.c_str(),
                 std::strerror(errno));
        exit(1);
    }
    recover();
    fair_share_on_ = c->fair_share_on();
    FairShare::fair_share_interval = fair_share_on_ ? c->fair_share_interval : 0;
    if (fair_share_on_) fair_share_.open(spool_dir_ + "/fair_share_usage");
}

// Replays one record onto the image. Records come in the order they were written and later ones
// build on earlier ones, so the order must not change. One that does not decode, or names a job or
// step not queued at that point, is passed over, and start-up goes on with the rest.
void JournalImage::visit(uint64_t offset, const std::string& payload) {
    ++records;
    if (payload.empty()) return;
    const char kind = payload[0];
    if (kind == 'J' || kind == 'S') {
        JobRecord r;
        std::string job_payload;
        // Stays empty for a 'J' record, so the loop over the parts does nothing there. For an 'S'
        // record the parts go back through this method after the job is in the map, where they
        // look it up.
        std::vector<std::string> parts;
        if ((kind == 'S' && !decode_taken_job(payload, job_payload, parts)) || !decode_job_record(payload, r)) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a job; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        // Counts jobs that have ended as well, so their numbers are not given out again: with jobs
        // 3 and 7 in the journal and 7 ended, the next job is 8.
        highest = std::max(highest, r.number);
        // For a taken-over job this is the offset of the whole 'S' record, and reading there later
        // works because decode_job_record opens that form too.
        jobs[r.number] = QueuedJob::from_record(r, offset);
        if (!r.origin.empty()) origins[r.origin] = r.number;
        if (!r.spool_id.empty()) spool_ids[r.spool_id] = r.number;
        // A taken-over job's steps as they were in the spool it came from
        // (its parts are step records only).
        for (const std::string& part : parts)
            if (!part.empty() && std::string("DCBAM").find(part[0]) != std::string::npos) visit(offset, part);
    } else if (kind == 'H') {
        // The last valid host record wins. recover compares it with the daemon's own name and
        // appends a new one when they differ.
        RecordReader rd{payload, 1};
        const std::string h = rd.text();
        if (rd.ok && rd.at == payload.size() && !h.empty()) host = h;
    } else if (kind == 'V' || kind == 'W') {
        // A 'V' record opens a job's move to a cluster and a 'W' record, which has the number
        // alone, closes it. What is still open after the replay is handed to
        // resume_recovered_moves.
        RecordReader rd{payload, 1};
        const int32_t number = static_cast<int32_t>(rd.u32());
        const std::string cluster = kind == 'V' ? rd.text() : std::string();
        if (!rd.ok || rd.at != payload.size()) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a job's move; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        if (kind == 'V')
            moves[number] = cluster;
        else
            moves.erase(number);
    } else if (kind == 'D') {
        DispatchRecord d;
        // Set to the end first, so the lookup happens only for a record that decoded. A negative
        // step becomes a very large size_t in the cast and fails the same comparison as one beyond
        // the last step.
        auto job = jobs.end();
        if (!decode_dispatch_record(payload, d) || (job = jobs.find(d.number)) == jobs.end() ||
            static_cast<std::size_t>(d.step) >= job->second.step_states.size()) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a step of a queued job; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        const std::pair<int32_t, int> id{d.number, d.step};
        // Without machines the record only states what became of the step, and the run it had is
        // over. With machines it is a start.
        if (d.machines.empty()) {
            job->second.step_states[static_cast<std::size_t>(d.step)] = static_cast<char>(d.state);
            runs.erase(id);
            return;
        }
        // A step that was running: known as running again, and not
        // reported as starting a second time.
        ++job->second.step_history_for_change(static_cast<std::size_t>(d.step))->dispatches;
        job->second.step_states[static_cast<std::size_t>(d.step)] = static_cast<char>(Step::RUNNING);
        StepRun& r = runs[id];
        // Cleared before it is filled, so nothing of an earlier dispatch of the same step is left.
        // The 'M' marks that follow in the journal then apply to this run.
        r = StepRun();
        r.dispatch = d.dispatch;
        r.job_key = d.job_key;
        r.machines = d.machines;
        r.tasks = d.tasks;
        r.order = std::move(d.order);
        // One entry for each machine, at the same position as in the machines list.
        r.node_state.assign(d.machines.size(), 0);
        r.exit_status.assign(d.machines.size(), 0);
        r.starting_reported = r.started_reported = true;
    } else if (kind == 'M') {
        RunMark m;
        if (!decode_run_mark(payload, m)) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a step mark; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        // A mark of a run that has ended since changes nothing.
        auto run = runs.find({m.number, m.step});
        if (run != runs.end()) apply_run_mark(m, run->second);
    } else if (kind == 'A') {
        RecordReader rd{payload, 1};
        const int32_t number = static_cast<int32_t>(rd.u32());
        const uint32_t step = rd.u32();
        const std::string field = rd.text();
        auto job = jobs.find(number);
        qwacct::StepHistory h;
        if (!rd.ok || rd.at != payload.size() || job == jobs.end() || step >= job->second.step_states.size() ||
            !qwacct::parse_step_field(field, h)) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a step's history; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        // The dispatches are counted from the start records.
        qwacct::StepHistory& kept = *job->second.step_history_for_change(step);
        h.dispatches = kept.dispatches;
        kept = h;
    } else if (kind == 'C') {
        int32_t number = 0;
        StepChange c;
        // A record that does not decode gives the same end iterator as an unknown job, so one test
        // below covers both.
        auto job = decode_change_record(payload, number, c) ? jobs.find(number) : jobs.end();
        if (job == jobs.end() || c.step < 0 || static_cast<std::size_t>(c.step) >= job->second.step_states.size()) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a change of a queued step; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        // Kept in journal order, the order in which build_job applies them; a later change to the
        // same value must come last to win.
        job->second.details_for_change().changes.push_back(c);
    } else if (kind == 'R') {
        std::string id, bytes;
        if (!decode_reservation_record(payload, id, bytes)) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a reservation; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        reservations[id] = bytes;
    } else if (kind == 'X') {
        std::string id;
        int32_t end = 0;
        if (!decode_reservation_removal(payload, id, end)) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a reservation's removal; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        reservations.erase(id);
    } else if (kind == 'B') {
        BindingRecord b;
        auto job = decode_binding_record(payload, b) ? jobs.find(b.number) : jobs.end();
        if (job == jobs.end() || b.step < 0 || static_cast<std::size_t>(b.step) >= job->second.step_states.size()) {
            dprintfx(D_ALWAYS, "Journal record at offset %llu is not a binding of a queued step; skipped.\n",
                     static_cast<unsigned long long>(offset));
            return;
        }
        // A later binding replaces the earlier one. An empty reservation is stored as well,
        // because build_job must still see that the step's own request was overruled.
        job->second.details_for_change().bindings[b.step] = b.reservation;
    } else if (kind == 'E') {
        RecordReader rd{payload, 1};
        const int32_t number = static_cast<int32_t>(rd.u32());
        // The state is not needed here, but it has to be read to bring the reader to the line
        // behind it.
        rd.u32();
        if (rd.ok) {
            jobs.erase(number);
            // Runs are ordered by job number and then step, so those of one job stand together and
            // start at step 0. Taking the iterator erase returns keeps the loop valid while it
            // removes them.
            for (auto it = runs.lower_bound({number, 0}); it != runs.end() && it->first.first == number;)
                it = runs.erase(it);
        }
        const std::string line = rd.text();
        if (rd.ok && !line.empty()) {
            // Only the latest 256 lines are kept, however long the journal is. They stay in the
            // order the jobs ended, and repair_history restores missing ones in that order.
            ended_lines.push_back(line);
            if (ended_lines.size() > kHistoryLinesChecked) ended_lines.pop_front();
        }
    }
}

// Replays into a local image first and swaps it in at the end. An unreadable journal ends the
// daemon, since going on would mean an empty queue and job numbers given out a second time.
void Schedd::recover() {
    const auto started = std::chrono::steady_clock::now();
    std::string note, error;
    JournalImage image;
    const int ok = journal_.open(
        spool_dir_ + "/" + kJournalName,
        [&](uint64_t offset, const std::string& payload) { image.visit(offset, payload); }, note, error);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s; exiting.\n", error.c_str());
        exit(1);
    }
    if (!note.empty()) dprintfx(D_ALWAYS, "%s\n", note.c_str());
    // A live daemon holds its journal locked, so that no other daemon takes
    // over its spool while it runs.
    if (!journal_.lock())
        dprintfx(D_ALWAYS, "The journal %s/%s is locked by another process; is another scheduling daemon running on "
                           "this spool?\n", spool_dir_.c_str(), kJournalName);
    // The journal says whose it is: a daemon that takes this spool over
    // knows the identifiers of its jobs.
    if (image.host != host_ && journal_.append(encode_host_record(host_)) < 0) {
        dprintfx(D_ALWAYS, "The journal %s/%s cannot be written; exiting.\n", spool_dir_.c_str(), kJournalName);
        exit(1);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Done before anything parses a step identifier: parse_step_id looks for taken-over jobs in
    // this table first.
    for (const auto& t : image.spool_ids) note_spool_id(t.first, t.second);
    // Runs of jobs that ended are over (the end record dropped them).
    std::map<std::string, StepRun> runs;
    // The replay knows runs by job number and step, while runs_ goes by the step identifier in
    // text. For a taken-over job that is its old identifier, which is why id_on builds the key.
    for (auto& r : image.runs) {
        auto job = image.jobs.find(r.first.first);
        if (job != image.jobs.end())
            runs[job->second.id_on(host_) + "." + std::to_string(r.first.second)] = std::move(r.second);
    }
    origins_ = image.origins;
    recovered_moves_ = image.moves;
    {
        // Released before queue_mutex_ is taken below, so the two are not nested here.
        std::lock_guard<std::mutex> rk(reservation_mutex_);
        reservations_.swap(image.reservations);
        if (!reservations_.empty())
            dprintfx(D_ALWAYS, "Recovered %zu reservation(s) from the journal.\n", reservations_.size());
    }
    std::lock_guard<std::mutex> lk(queue_mutex_);
    jobs_.swap(image.jobs);
    runs_.swap(runs);
    next_number_ = image.highest + 1;
    // Which jobs the central manager had already accepted is not in the journal, so all recovered
    // jobs are offered again. Those marked as taken before their turn comes are left out by the
    // sender.
    for (const auto& j : jobs_) unsent_.push_back(j.first);
    dprintfx(D_ALWAYS, "Recovered %zu queued job(s) from %ld journal record(s) in %.1f ms; next job number %d.\n",
             jobs_.size(), image.records, ms, next_number_);
    if (!runs_.empty()) dprintfx(D_ALWAYS, "%zu step(s) were running.\n", runs_.size());
    // Runs with queue_mutex_ held, which is not recursive: neither repair_history nor
    // append_history may take it.
    repair_history(image.ended_lines);
}

int Schedd::netprocessStreamPort() {
    QwCluster* c = QwConfig::this_cluster;
    return c && c->schedd_stream_port > 0 ? c->schedd_stream_port : 9605;
}

// The path is built once and kept in a member, so the pointer returned stays valid after the call.
const char* Schedd::netprocessUnixPath() {
    if (unix_path_.empty()) unix_path_ = string(schedd_unix_path(commDirectory().chars()).c_str());
    return unix_path_.chars();
}

// ---- threads and signals ----

void Schedd::startThreads() {
    startStreamConnectionThread();
    startUnixConnectionThread();
    // The socket is for every local user: the kernel tells who connects.
    ::chmod(netprocessUnixPath(), 0666);
    // Queued before the sender thread exists, so the reset and the update stand ahead of the first
    // list of new jobs.
    send_update(true);
    sender_ = std::thread([this] { cm_sender_loop(); });
    restart_recovered_runs();
    resume_recovered_moves();
}

// Besides the signals registered, SIGPIPE is ignored: a write to a peer that has gone then fails
// with EPIPE instead of ending the daemon.
void Schedd::set_sigs() {
    QwNetProcess::registerSignal(SIGINT);
    QwNetProcess::registerSignal(SIGTERM);
    // A reconfiguration request (qwctl reconfig sends SIGHUP to every
    // daemon) must not end the daemon, as the signal's default would.
    QwNetProcess::registerSignal(SIGHUP);
    ::signal(SIGPIPE, SIG_IGN);
}

void Schedd::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP; the scheduling daemon reads its configuration only when it starts.\n");
}

void Schedd::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down.\n");
    // Joins the sender and move threads before exit() destroys the static objects they may still
    // use.
    shutdown();
    exit(0);
}

void Schedd::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT, shutting down.\n");
    shutdown();
    exit(0);
}

void Schedd::shutdown() {
    // Set before the notify, so a sender woken from its wait finds it and returns instead of
    // taking another batch.
    stopping_ = true;
    work_.notify_all();
    // A checkpoint requester that waits hears no more.
    ckpt_waiters_.stop();
    // The listeners and queues go first: a new-job request the sender waits
    // on ends with them.
    close_node_queues();
    QwNetProcess::shutdown();
    mails_.stop();
    // The thread may never have been started if the daemon stops early, and joining one that was
    // not started would throw.
    if (sender_.joinable()) sender_.join();
    if (move_thread_.joinable()) move_thread_.join();
}

// ---- the queue ----

void Schedd::submit(const std::string& file_name, const std::string& initial_dir, const std::string& text,
                    uint32_t uid, const std::string& owner, SubmitReply& reply) {
    // An empty record stands for a job submitted at this cluster: its submitting cluster is empty,
    // so no multicluster fields are journaled.
    submit(file_name, initial_dir, text, uid, owner, reply, JobRecord());
}

void Schedd::submit(const std::string& file_name, const std::string& initial_dir, const std::string& text,
                    uint32_t uid, const std::string& owner, SubmitReply& reply, const JobRecord& from_cluster) {
    submit_then_answer(file_name, initial_dir, text, uid, owner, reply, from_cluster);
    // Without the wake the job would still go out, but the sender might sleep up to a second
    // first. A refused job has put nothing in the list.
    if (reply.ok) wake_sender();
}

// Checks and stores a job without waking the sender, which it leaves to the caller. Each refusal
// leaves reply.ok at 0 with a reason and nothing in the queue. The checks run from the cheap ones
// to the user proxy, and the journal is written last.
void Schedd::submit_then_answer(const std::string& file_name, const std::string& initial_dir,
                                const std::string& text, uint32_t uid, const std::string& owner, SubmitReply& reply,
                                const JobRecord& from_cluster) {
    reply = SubmitReply();
    if (drained_) {
        reply.reason = "the scheduling daemon on " + host_ + " is drained and takes no new jobs";
        return;
    }
    JobCommandFileOptions opt;
    opt.file_name = file_name.empty() ? "job command file" : file_name;
    opt.initial_dir = initial_dir;
    std::string why;
    Job* parsed = parse_job_command_file(text, opt, why);
    if (!parsed) {
        reply.reason = why;
        return;
    }
    // A job acknowledged here must reach the central manager: one whose
    // record the system cannot carry is refused now.
    why = job_too_large(*parsed);
    // A step the cluster's configuration can never run for the owner is
    // refused now, not left waiting for ever.
    if (why.empty()) why = job_not_admitted(*parsed, owner);
    if (!why.empty()) {
        parsed->rel_ref("Schedd::submit");
        reply.reason = opt.file_name + ": " + why;
        return;
    }
    JobRecord r;
    // The count from the daemon's own parse. The user proxy is given it to compare with its own
    // reading, and it becomes the number of step states kept for the job.
    r.steps = parsed->steps().count();
    parsed->rel_ref("Schedd::submit");
    // A daemon that may take on other users has another user's job command
    // file read under that user's identity, by the user proxy.
    if (::geteuid() == 0 && uid != 0 && !parse_as_owner(file_name, initial_dir, text, owner, r.steps, reply.reason))
        return;
    r.uid = uid;
    r.owner = owner;
    r.file_name = file_name;
    r.initial_dir = initial_dir;
    r.text = text;
    r.mc_submitting_cluster = from_cluster.mc_submitting_cluster;
    r.mc_submitting_user = from_cluster.mc_submitting_user;
    r.mc_requested = from_cluster.mc_requested;
    r.mc_sending_schedd = from_cluster.mc_sending_schedd;
    r.queue_date = static_cast<int32_t>(std::min<long long>(::time(nullptr), 0x7fffffff));
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        // The number is used up even if the append fails; a gap in the numbers does no harm, while
        // a number given twice would. The lock is released before the disk write, so records may
        // reach the journal out of number order, which the replay allows for by keeping the
        // highest.
        r.number = next_number_++;
    }
    // Nothing is in memory yet, so a failed write needs no undoing: the job is refused and no
    // other thread has seen it.
    const int64_t offset = journal_.append(encode_job_record(r));
    if (offset < 0) {
        dprintfx(D_ALWAYS, "Job %s.%d could not be written to the journal; submission refused.\n", host_.c_str(),
                 r.number);
        reply.reason = "the scheduling daemon cannot write its journal; the job was not taken";
        return;
    }
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        // The job becomes visible only now, with an offset that can be read. Its entry and its
        // place in unsent_ appear under one lock, so the sender cannot find the number without the
        // job.
        jobs_[r.number] = QueuedJob::from_record(r, static_cast<uint64_t>(offset));
        unsent_.push_back(r.number);
    }
    reply.ok = 1;
    reply.host = host_;
    reply.number = r.number;
    reply.steps = r.steps;
    reply.job_id = host_ + "." + std::to_string(r.number);
    dprintfx(D_FULLDEBUG, "Job %s submitted by %s (uid %u), %d step(s).\n", reply.job_id.c_str(), owner.c_str(),
             uid, r.steps);
}

namespace {

// A word of the proxy's -p argument, whose fields are blank-separated.
std::string proxy_field(const std::string& v, const char* none) {
    // An empty field would move the later ones forward by one, so it gets a substitute text, and
    // blanks inside a field become underscores: "/home/a b" is passed as "/home/a_b". Each field
    // is cut at 1000 characters.
    if (v.empty()) return none;
    std::string out = v.substr(0, 1000);
    for (char& ch : out)
        if (std::isspace(static_cast<unsigned char>(ch))) ch = '_';
    return out;
}

std::string without_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// Has the job command file read under the owner's own identity and answers 1 if that reading
// agrees with the daemon's, or if the owner has no identity on this machine. Otherwise it answers
// 0 and says why. submit_then_answer calls it only when the daemon runs as root and the submitter
// does not.
int Schedd::parse_as_owner(const std::string& file_name, const std::string& initial_dir, const std::string& text,
                           const std::string& owner, int32_t steps, std::string& why) {
    Credential* cred = Credential::of_user(owner.c_str());
    if (cred) cred->get_ref("Schedd::parse_as_owner");
    // Gives the credential back on whichever return is taken; there are several below.
    struct Release {
        Credential* c;
        ~Release() {
            if (c) c->rel_ref("Schedd::parse_as_owner");
        }
    } release{cred};
    if (!cred || cred->uid < 0) {
        // A user of another machine only: there is no identity to take on
        // here, and the daemon's own parse stands.
        dprintfx(D_FULLDEBUG, "%s is not a user of this machine; the job command file is not read as the user.\n",
                 owner.c_str());
        return 1;
    }
    const std::string values = "-p " + proxy_field(initial_dir, "/") + " 0 " + proxy_field(host_, "localhost") + " " +
                               std::to_string(steps) + " " + proxy_field(file_name, "job.cmd");
    UserProxyClient proxy;
    // The access check gives a plain errno for a missing or non-executable program before anything
    // is started. Either way rc ends as 0 or an error number that strerror can put in words.
    const int rc = ::access(userproxy_path_.c_str(), X_OK) != 0
                       ? errno
                       : proxy.start(userproxy_path_, {"-i", values}, kUserProxyTimeoutS);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Cannot start the user proxy %s: %s\n", userproxy_path_.c_str(), std::strerror(rc));
        why = "the scheduling daemon cannot start its user proxy " + userproxy_path_;
        return 0;
    }
    std::string message;
    // Three outcomes are told apart below: 1 when the proxy is ready, 0 when it answered with a
    // message for the user, and another value when the exchange broke off, including a credential
    // that could not be sent.
    int ok = proxy.sendCredential(*cred) == 1 ? proxy.readReady(message) : -1;
    int flag = -1;
    if (ok == 1) {
        Job* job = nullptr;
        flag = proxy.exchangeJobCommandFile(text, job);
        // The job the proxy returns is let go at once; only its verdict counts, as the queue keeps
        // the text and parses it again when needed.
        if (job) job->rel_ref("Schedd::parse_as_owner");
    }
    // Waited for on every path after a successful start, and before judging: a good answer
    // followed by a failing exit status is still a refusal.
    const int status = proxy.wait();
    if (ok == 1 && flag == 1 && status == 0) {
        dprintfx(D_ALWAYS, "The job command file %s was read as %s by the user proxy.\n", file_name.c_str(),
                 owner.c_str());
        return 1;
    }
    if (ok == 0)
        why = "the job command file cannot be read as " + owner + ": " + without_newline(message);
    else if (flag == 2)
        why = "the job command file does not parse as " + owner;
    else if (flag == 3)
        why = "the job command file read as " + owner + " holds another number of steps";
    else
        why = "the user proxy broke off (exit status " + std::to_string(status) + ")";
    dprintfx(D_ALWAYS, "Submission of %s by %s refused: %s.\n", file_name.c_str(), owner.c_str(), why.c_str());
    return 0;
}

void Schedd::set_drained(bool drained) {
    // Exchanging the value in one step means that, of two callers setting the same state at once,
    // only one sees a change, so each change is logged and reported once.
    const bool was = drained_.exchange(drained);
    if (was == drained) return;
    dprintfx(D_ALWAYS, drained ? "Drained: no new jobs are taken.\n" : "Resumed: new jobs are taken again.\n");
    // The central manager hears of it at once, not at the next update.
    send_update(false);
}

// Rebuilds the complete job from its journal record and the changes kept in memory. It answers
// null if the job is not queued, cannot be read or no longer parses. Callers release the job with
// rel_ref, and must not hold queue_mutex_, which is taken here.
Job* Schedd::build_job(int32_t number, bool with_usage) {
    QueuedJob q;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(number);
        if (it == jobs_.end()) return nullptr;
        // A full copy, so reading the disk and parsing the text happen with the queue unlocked.
        // Changes made to the job meanwhile are not in this result.
        q = it->second;
    }
    const std::string id = q.id_on(host_);
    std::string payload, why;
    JobRecord r;
    if (!journal_.read_at(q.offset, payload) || !decode_job_record(payload, r)) {
        dprintfx(D_ALWAYS, "Job %s cannot be read back from the journal.\n", id.c_str());
        return nullptr;
    }
    JobCommandFileOptions opt;
    opt.file_name = r.file_name;
    opt.initial_dir = r.initial_dir;
    Job* job = parse_job_command_file(r.text, opt, why);
    if (!job) {
        dprintfx(D_ALWAYS, "Job %s no longer parses: %s\n", id.c_str(), why.c_str());
        return nullptr;
    }
    job->_name = string(id.c_str());
    // A taken-over job keeps its number and submitting host with its
    // identifier.
    const std::size_t dot = id.rfind('.');
    // A job known as old.12 and kept here under number 40 shows number 12 and submitting host old,
    // matching its identifier, while scheddHost is this daemon's.
    job->number = r.spool_id.empty() ? number : std::atoi(id.c_str() + dot + 1);
    job->scheddHost = string(host_.c_str());
    job->submitHost = r.spool_id.empty() ? job->scheddHost : string(id.substr(0, dot).c_str());
    job->owner = string(q.owner().c_str());
    // Looked up when the job is built, since the journal holds the owner's name but not the group.
    job->unixGroup = string(unix_group_of(q.owner()).c_str());
    job->queueDate = q.queue_date;
    // Only a job from another cluster has this name, so its presence decides whether the
    // multicluster record is made at all.
    if (!r.mc_submitting_cluster.empty()) {
        Job::MClusterRecord& mc = job->mcluster();
        mc.remote = 1;
        mc.schedulingCluster = string(mcluster_name().c_str());
        mc.submittingCluster = string(r.mc_submitting_cluster.c_str());
        mc.sendingCluster = mc.submittingCluster;
        mc.requestedCluster = string(r.mc_requested.c_str());
        mc.submittingUser = string(r.mc_submitting_user.c_str());
        if (!r.mc_sending_schedd.empty()) {
            mc.scheddHistory.insert(string(r.mc_sending_schedd.c_str()));
            mc.outboundSchedds.insert(string(r.mc_sending_schedd.c_str()));
        }
        mc.scheddHistory.insert(string(host_.c_str()));
    }
    ScheddJobQueue queue(*this, with_usage);
    UiLink<JobStep>* cur = nullptr;
    int i = 0;
    const QueuedJobDetails* more = q.details();
    while (JobStep* js = job->steps().list().next(cur)) {
        if (Step* s = dynamic_cast<Step*>(js)) {
            s->setId(string((id + "." + std::to_string(i)).c_str()));
            if (more) {
                // Applied in the order they were recorded, so the latest change to a value stands.
                for (const StepChange& c : more->changes)
                    if (c.step == i) apply_step_change(s, c);
                // The central manager's binding replaces the request of the
                // job command file, as it did there.
                auto b = more->bindings.find(i);
                if (b != more->bindings.end()) {
                    s->extras().reservation_id = string(b->second.c_str());
                    // The request from the command file is emptied, so that the binding set above
                    // is the one reservation the step shows. An empty binding therefore leaves the
                    // step with none.
                    if (Step::Extras* made = s->extrasMade()) made->requested_reservation_id = string();
                }
            }
            // A step under way carries its dispatch, its job key and the
            // machines it runs on, so that whoever reads the job (the
            // central manager after a restart, a job query) finds the step
            // where it runs.
            s->getFromQueue(queue);
        }
        // Counted for each entry of the list, also one that is not a Step, so that the index stays
        // equal to the step number used in identifiers, changes and bindings.
        ++i;
    }
    return job;
}

bool Schedd::command_file(int32_t number, std::string& text) {
    uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(number);
        if (it == jobs_.end()) return false;
        // The offset is all that is needed from the queue; the text is read from the journal with
        // the lock released. If the job ends in between, its record can still be read at that
        // place.
        offset = it->second.offset;
    }
    std::string payload;
    JobRecord r;
    if (!journal_.read_at(offset, payload) || !decode_job_record(payload, r)) return false;
    text.swap(r.text);
    return true;
}

std::vector<std::pair<int32_t, std::string>> Schedd::queued_owners() const {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    std::vector<std::pair<int32_t, std::string>> out;
    out.reserve(jobs_.size());
    for (const auto& j : jobs_) out.emplace_back(j.first, j.second.owner());
    return out;
}

// A snapshot: a job may leave the queue before the caller gets to its number, so a later lookup or
// build_job may find nothing.
std::vector<int32_t> Schedd::queued_numbers() const {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    std::vector<int32_t> out;
    out.reserve(jobs_.size());
    for (const auto& j : jobs_) out.push_back(j.first);
    return out;
}

void Schedd::mark_taken(const std::vector<int32_t>& numbers) {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    for (int32_t n : numbers) {
        auto it = jobs_.find(n);
        // A job marked here is passed over by the sender even if its number still waits in
        // unsent_, because the loop takes only jobs whose cm_state is 0.
        if (it != jobs_.end()) it->second.cm_state = 1;
    }
}

// Tells whether the identifier belongs to this daemon and splits it; whether the job is queued or
// has that step is for the caller to check. In "a.b.17.2" the last dot is before 2 and the one
// before it precedes 17, which leaves "a.b" as the host.
bool Schedd::parse_step_id(const std::string& id, int32_t& number, int& step) const {
    // "<host>.<number>.<step>"; the host may hold dots itself.
    const std::size_t last = id.rfind('.');
    if (last == std::string::npos || last == 0) return false;
    char* end = nullptr;
    const long s = std::strtol(id.c_str() + last + 1, &end, 10);
    // strtol would accept blanks or a sign before the number, so the first character must be a
    // digit. That also refuses an empty step.
    if (*end || s < 0 || s > 100000 || last + 1 == id.size() || !std::isdigit(static_cast<unsigned char>(id[last + 1])))
        return false;
    const std::size_t mid = id.rfind('.', last - 1);
    if (mid == std::string::npos) return false;
    {
        // A job taken over from another spool goes by the identifier it
        // kept; the number this daemon keeps it under is no identifier.
        std::lock_guard<std::mutex> lk(spool_ids_mutex_);
        auto taken = spool_ids_.find(id.substr(0, last));
        if (taken != spool_ids_.end()) {
            number = taken->second;
            step = static_cast<int>(s);
            return true;
        }
        if (id.compare(0, mid, host_) != 0 || mid != host_.size()) return false;
        const long n = std::strtol(id.c_str() + mid + 1, &end, 10);
        // The number has to end exactly at the last dot. One that stands for a taken-over job is
        // refused in this form: such a job answers to its kept identifier alone.
        if (end != id.c_str() + last || n <= 0 || n > 0x7fffffff || spool_numbers_.count(static_cast<int32_t>(n)))
            return false;
        number = static_cast<int32_t>(n);
    }
    step = static_cast<int>(s);
    return true;
}

void Schedd::note_spool_id(const std::string& id, int32_t number) {
    // Both tables change under one lock, so parse_step_id cannot accept the old identifier and the
    // local number of the same job together.
    std::lock_guard<std::mutex> lk(spool_ids_mutex_);
    spool_ids_[id] = number;
    spool_numbers_.insert(number);
}

std::string Schedd::job_id(int32_t number) const {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    auto it = jobs_.find(number);
    return it == jobs_.end() ? std::string() : it->second.id_on(host_);
}

// Removes a job that came from another cluster. A job submitted here is refused, as is an
// identifier that is malformed or not queued, each with its reason in why.
int Schedd::cancel_duplicate_remote_job(const std::string& job_id, std::string& why) {
    const std::size_t dot = job_id.rfind('.');
    if (dot == std::string::npos || job_id.substr(0, dot) != host_) {
        why = "job " + job_id + " is not a job of this scheduling daemon";
        return 0;
    }
    char* end = nullptr;
    const long number = std::strtol(job_id.c_str() + dot + 1, &end, 10);
    if (!end || *end || number < 1 || number > 0x7fffffff) {
        why = "job " + job_id + " is not a job identifier";
        return 0;
    }
    uint64_t offset = 0;
    std::size_t steps = 0;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(static_cast<int32_t>(number));
        if (it == jobs_.end()) {
            why = "job " + job_id + " is not queued";
            return 0;
        }
        offset = it->second.offset;
        // Copied now because the job is erased from the queue when its last step ends, inside the
        // loop below.
        steps = it->second.step_states.size();
    }
    std::string payload;
    JobRecord r;
    if (!journal_.read_at(offset, payload) || !decode_job_record(payload, r)) {
        why = "job " + job_id + " cannot be read back from the journal";
        return 0;
    }
    // The queued form does not have the submitting cluster, which is why the record had to be read
    // back.
    if (r.mc_submitting_cluster.empty()) {
        why = "job " + job_id + " did not come from another cluster";
        return 0;
    }
    for (std::size_t i = 0; i < steps; ++i) end_step(job_id + "." + std::to_string(i), Step::REMOVED);
    return 1;
}

// Records the end of one step and, with the last one, takes the job out of the queue. It answers 0
// for a step not known here and 1 otherwise, also for a step that had already ended, so a repeated
// report is harmless.
int Schedd::end_step(const std::string& step_id, int32_t state) {
    int32_t number = 0;
    int step = 0;
    if (!parse_step_id(step_id, number, step)) return 0;
    QueuedJob ended;
    qwacct::StepHistory step_history;
    bool done = false;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(number);
        if (it == jobs_.end() || static_cast<std::size_t>(step) >= it->second.step_states.size()) return 0;
        // A step ends once: a second end of a step that has ended (two
        // reports close together) would end its job again.
        if (step_has_ended(it->second.step_states[static_cast<std::size_t>(step)])) return 1;
        // Set under the same lock as the test above, so of two reports arriving together only the
        // first goes on.
        it->second.step_states[static_cast<std::size_t>(step)] = static_cast<char>(state);
        if (qwacct::StepHistory* kept = it->second.step_history_for_change(static_cast<std::size_t>(step))) {
            qwacct::StepHistory& h = *kept;
            // The state it ends in says how, unless more is known: who
            // removed it, or that a limit did.
            const qwacct::EndHow from = end_from_state(state);
            if (from != qwacct::EndHow::NONE &&
                !(from == qwacct::EndHow::REMOVED &&
                  (h.how == qwacct::EndHow::REMOVED || h.how == qwacct::EndHow::LIMIT)))
                h.how = from;
            // An end time already reported is kept; the clock is used only where none is known.
            if (h.end == 0) h.end = static_cast<int32_t>(std::min<long>(::time(nullptr), 0x7fffffff));
            step_history = h;
        }
        // Only one call can find this true, the one that ended the last open step, so the job's
        // end is journaled by a single thread.
        done = std::all_of(it->second.step_states.begin(), it->second.step_states.end(),
                           [](char c) { return terminal_state(c); });
        // The copy serves the history line and the log messages, which are written with the lock
        // released and, in part, after the job is erased.
        if (done) ended = it->second;
    }
    // While the job is still in the queue, where its steps are read from.
    {
        qwacct::StepHistory told = step_history;
        told.state = Step::stateName(state);
        mail_step(step_id, StepMails::ENDED, &told);
    }
    if (!done) {
        // The job is still queued and a restart will replay it, so the step's history needs a
        // record of its own. When the last step ends, the history line in the end record takes its
        // place.
        if (!journal_step_history(number, step, step_history))
            dprintfx(D_ALWAYS, "The history of step %s could not be written to the journal.\n", step_id.c_str());
        if (!journal_step_state(number, step, state))
            dprintfx(D_ALWAYS, "The state of step %s could not be written to the journal.\n", step_id.c_str());
        return 1;
    }
    // Has to come before the erase below: history_line calls build_job, which finds nothing once
    // the job has left the queue, and the names, classes, groups and accounts would be missing.
    const std::string line = history_line(ended, state);
    if (journal_.append(encode_end_record(number, state, line)) < 0) {
        dprintfx(D_ALWAYS, "The end of job %s could not be written to the journal.\n", ended.id_on(host_).c_str());
        return 1;
    }
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        // Erased only after the end record is on disk. In the other order a crash in between would
        // bring back, at the next start, a job that had already gone.
        jobs_.erase(number);
    }
    append_history(line);
    dprintfx(D_ALWAYS, "Job %s has left the queue (%s).\n", ended.id_on(host_).c_str(), Step::stateName(state));
    return 1;
}

// Sends mail about a step if the job asks for it. The job must still be queued, as its text is
// read again through build_job. The history may be null, and the event then does not count as an
// error.
void Schedd::mail_step(const std::string& step_id, StepMails::Event event, const qwacct::StepHistory* h) {
    int32_t number = 0;
    int index = 0;
    if (!parse_step_id(step_id, number, index)) return;
    std::string owner;
    int32_t submitted = 0;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(number);
        // The early way out: for a job whose text never mentions the keyword, neither the journal
        // is read nor the text parsed.
        if (it == jobs_.end() || !it->second.may_mail) return;
        owner = it->second.owner();
        submitted = it->second.queue_date;
    }
    Job* job = build_job(number);
    if (!job) return;
    UiLink<JobStep>* cur = nullptr;
    int i = 0;
    while (JobStep* js = job->steps().list().next(cur)) {
        // Counts entries until the wanted step is reached; the increment is part of the test, so
        // skipped entries count too.
        if (i++ != index) continue;
        Step* step = dynamic_cast<Step*>(js);
        const StepVars* v = js->stepVars();
        if (!step || !v) break;
        const bool error = h && StepMails::ended_in_error(*h);
        if (StepMails::wanted(v->notification, event, error)) {
            const std::string host = job->submitHost.empty() ? host_ : std::string(job->submitHost.chars());
            mails_.post(StepMails::compose(*step, event, step_id, owner, host, submitted, h));
        }
        break;
    }
    job->rel_ref("Schedd::mail_step");
}

// Writes an 'A' record in the order the replay reads it: job number, step, then the history as one
// text.
int Schedd::journal_step_history(int32_t number, int step, const qwacct::StepHistory& h) {
    std::string out = "A";
    put32(out, static_cast<uint32_t>(number));
    put32(out, static_cast<uint32_t>(step));
    put_text(out, qwacct::format_step_field(h));
    return journal_.append(out) >= 0 ? 1 : 0;
}


std::string Schedd::history_line(const QueuedJob& job, int32_t state) {
    // The job's record (acct/History.h): its identity and dates, its CPU
    // and accounting events over every run, and each step: its class,
    // group and account from the job command file, how it ended, its
    // program's exit status, its machines with what it used there.
    qwacct::JobHistory h;
    h.id = job.id_on(host_);
    h.owner = job.owner();
    h.uid = job.uid;
    h.unix_group = unix_group_of(job.owner());
    h.submit_host = host_;
    h.queued = job.queue_date;
    h.ended = static_cast<int32_t>(std::min<long>(::time(nullptr), 0x7fffffff));
    if (const QueuedJobDetails* more = job.details()) {
        h.utime = more->usage.utime;
        h.stime = more->usage.stime;
        h.events = more->usage.events;
        // Copied before the resize below: a job with few recorded events may have no histories or
        // fewer than it has steps, and the missing ones start out empty.
        h.steps = more->steps;
    }
    h.state = Step::stateName(state);
    h.steps.resize(job.step_states.size());
    for (std::size_t i = 0; i < h.steps.size(); ++i) {
        qwacct::StepHistory& s = h.steps[i];
        // States are kept in a char, which may be signed; going through unsigned char keeps values
        // above 127 from turning negative.
        const int32_t st = static_cast<unsigned char>(job.step_states[i]);
        s.state = Step::stateName(st);
        // What was recorded when the step ended is kept. Only a step with nothing known gets its
        // reason from the state and its end time from the job's.
        if (s.how == qwacct::EndHow::NONE) s.how = end_from_state(st);
        if (s.end == 0) s.end = h.ended;
    }
    // If the job cannot be rebuilt, the line is still written with what the queue knew; only the
    // names and the class, group and account stay empty.
    if (Job* built = build_job(job.number)) {
        h.job_name = built->jobName.chars();
        if (!built->submitHost.empty()) h.submit_host = built->submitHost.chars();
        UiLink<JobStep>* cur = nullptr;
        std::size_t i = 0;
        while (JobStep* js = built->steps().list().next(cur)) {
            if (i >= h.steps.size()) break;
            qwacct::StepHistory& s = h.steps[i++];
            if (Step* step = dynamic_cast<Step*>(js)) s.name = step->name.chars();
            if (const StepVars* v = js->stepVars()) {
                s.job_class = v->jobClass.chars();
                s.group = v->group.chars();
                s.account = v->account.chars();
            }
        }
        built->rel_ref("Schedd::history_line");
    }
    return qwacct::format_history_line(h);
}

void Schedd::append_history(const std::string& line) {
    const std::string path = spool_dir_ + "/" + kHistoryName;
    std::string error;
    {
        std::lock_guard<std::mutex> lk(history_mutex_);
        if (!qwacct::append_history_line(path, line, error, false)) {
            dprintfx(D_ALWAYS, "The history file could not be written: %s\n", error.c_str());
            return;
        }
    }
    // Synced before the caller goes on, outside the lock, so that the jobs
    // ending at the same time share their syncs.  The journal's end record
    // holds the line too, for a crash before this point.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0)
        dprintfx(D_ALWAYS, "The history file could not be synced: %s\n", std::strerror(errno));
    if (fd >= 0) ::close(fd);
}

std::string Schedd::history_path(bool reservations) const {
    return spool_dir_ + "/" + (reservations ? "reservation_history" : kHistoryName);
}

// Drops the first sent bytes of a history file once they have been passed on. With 1000 bytes in
// the file and 800 sent, the last 200 remain; with all of it sent, an empty file does.
bool Schedd::history_taken(bool reservations, uint64_t sent, std::string& error) {
    // Held to the end. A line appended between the copy and the rename would go to the old file
    // and vanish with it.
    std::lock_guard<std::mutex> lk(history_mutex_);
    const std::string path = history_path(reservations);
    const std::string cut = path + ".cut";
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // A file shorter than what was sent is not the one the count refers to, and cutting it would
    // lose records, so it is left alone.
    if (::fstat(in, &st) != 0 || static_cast<uint64_t>(st.st_size) < sent) {
        ::close(in);
        error = path + " is shorter than what was sent";
        return false;
    }
    // What came after the sent records goes into a new file, which then
    // takes the old one's place.
    const int out = ::open(cut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buf[65536];
    for (off_t at = static_cast<off_t>(sent); ok && at < st.st_size;) {
        // Reads by position up to the size seen at the start. A short read moves on by what came
        // and goes round again; an error or an early end of file stops the loop as a failure, as
        // does a short write.
        const ssize_t n = ::pread(in, buf, sizeof buf, at);
        if (n <= 0 || ::write(out, buf, static_cast<std::size_t>(n)) != n) ok = false;
        at += n > 0 ? n : 0;
    }
    ::close(in);
    // Synced before the rename, so a crash cannot leave the history's name on a file whose
    // contents never reached the disk.
    if (out >= 0 && (::fdatasync(out) != 0)) ok = false;
    if (out >= 0) ::close(out);
    // The rename replaces the file in one step: a reader finds either the old history or the new
    // one. On failure the old file is still complete and the copy is deleted.
    if (ok && ::rename(cut.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = cut + ": " + std::strerror(errno);
        ::unlink(cut.c_str());
        return false;
    }
    // The rename is an entry in the directory, so the directory is synced as well to make it last
    // through a crash. The new file is in place by then, so the answer does not depend on this.
    const int dir = ::open(spool_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void Schedd::repair_history(const std::deque<std::string>& lines) {
    const std::string path = spool_dir_ + "/" + kHistoryName;
    // A line whose write a crash cut short is no record: it goes, and the
    // job's line is written whole again from the journal below.
    std::string error;
    // Done before any line is added, because an append behind a torn record would join the two
    // into one bad line.
    const long cut = qwacct::cut_torn_history_tail(path, error);
    if (cut > 0) dprintfx(D_ALWAYS, "The history file ended in a torn record of %ld byte(s); cut off.\n", cut);
    if (cut < 0) dprintfx(D_ALWAYS, "The history file could not be checked: %s\n", error.c_str());
    if (lines.empty()) return;
    // A crash between a job's end record and its history line loses the
    // line: the latest ended jobs' lines are checked against the end of the
    // file and the missing ones written.
    std::string tail;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const off_t size = ::lseek(fd, 0, SEEK_END);
        // Only the last 262144 bytes are read, however long the history is: a file of 300000 bytes
        // is read from 37856 on.
        const off_t from = size > (1 << 18) ? size - (1 << 18) : 0;
        tail.resize(static_cast<std::size_t>(size - from));
        const ssize_t n = ::pread(fd, &tail[0], tail.size(), from);
        // Cut to what was really read, so the zero bytes of the resize are not searched. With no
        // file to read the tail is empty, and all the lines are written.
        tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        ::close(fd);
    }
    int restored = 0;
    for (const std::string& line : lines)
        if (tail.find(line) == std::string::npos) {
            append_history(line);
            ++restored;
        }
    if (restored) dprintfx(D_ALWAYS, "%d history line(s) written from the journal.\n", restored);
}

// ---- the central manager ----

void Schedd::send_update(bool reset) {
    // The reset goes into the queue ahead of the update, which therefore describes the daemon
    // after it.
    if (reset) queueNegotiator(new ScheddResetOutbound());
    queueNegotiator(new ScheddUpdateOutbound(host_));
}

// The sender thread's loop. Each round takes a batch from unsent_, sends the periodic update if it
// is due, offers the batch and waits for the answer. The jobs are then marked, or put back to be
// sent again.
void Schedd::cm_sender_loop() {
    using namespace std::chrono;
    int backoff_s = 1;
    auto last_update = steady_clock::now();
    for (;;) {
        std::vector<int32_t> batch;
        {
            std::unique_lock<std::mutex> lk(queue_mutex_);
            // The wait ends after a second even with nothing to send, so that the periodic updates
            // below keep coming from an idle daemon.
            work_.wait_for(lk, seconds(1), [&] { return stopping_.load() || !unsent_.empty(); });
            if (stopping_) return;
            // A list holds up to 200 numbers; while singly_ is above 0, after a list that failed,
            // each job goes alone.
            const std::size_t most = singly_ > 0 ? 1 : 200;
            while (!unsent_.empty() && batch.size() < most) {
                const int32_t n = unsent_.front();
                unsent_.pop_front();
                auto it = jobs_.find(n);
                // Drops numbers of jobs that have ended or have already been answered for, so a
                // number standing in unsent_ longer than needed costs nothing.
                if (it != jobs_.end() && it->second.cm_state == 0) batch.push_back(n);
            }
        }
        if (steady_clock::now() - last_update >= seconds(update_interval_s_)) {
            send_update(false);
            if (fair_share_on_) queueNegotiator(new FairShareDataOutbound(host_));
            last_update = steady_clock::now();
        }
        if (batch.empty()) continue;
        // Shared between this loop and the request, which is handled elsewhere; it lives until
        // both have let go of it.
        auto outcome = std::make_shared<CmOutcome>();
        queueNegotiator(new JobNewOutbound(batch, outcome));
        // Waits with queue_mutex_ free, so submissions and step ends go on during the exchange.
        // The jobs of the batch may end meanwhile, which is why they are looked up again below.
        const CmOutcome result = outcome->wait();
        // The request carries the jobs up to the size it may have; those
        // it left out go first next time, as they were.
        if (!result.left.empty() && result.answer >= 0 && result.left.size() < batch.size()) {
            std::lock_guard<std::mutex> lk(queue_mutex_);
            unsent_.insert(unsent_.begin(), result.left.begin(), result.left.end());
            // The jobs left out are the tail of the batch, so cutting it by their count leaves
            // those that were sent: 200 offered with 50 left out leaves the first 150 to be judged
            // by this answer.
            batch.resize(batch.size() - result.left.size());
        }
        // A refusal covers the whole list and does not say which job caused it. The jobs go back
        // unmarked and are sent one by one: with three of them singly_ becomes 3, and each single
        // answer takes one off until lists are used again.
        if (result.answer == 0 && batch.size() > 1) {
            std::lock_guard<std::mutex> lk(queue_mutex_);
            unsent_.insert(unsent_.begin(), batch.begin(), batch.end());
            singly_ = batch.size();
            continue;
        }
        if (result.answer == 1 || result.answer == 0) {
            backoff_s = 1;
            std::lock_guard<std::mutex> lk(queue_mutex_);
            if (singly_ > 0) --singly_;
            for (int32_t n : batch) {
                auto it = jobs_.find(n);
                // 1 stands for taken and 2 for refused. The loop picks up only jobs at 0, so
                // neither kind is offered by it again.
                if (it != jobs_.end()) it->second.cm_state = result.answer == 1 ? 1 : 2;
            }
            if (result.answer == 0)
                dprintfx(D_ALWAYS, "The central manager refused %zu job(s) from %s.%d on: %s\n", batch.size(),
                         host_.c_str(), batch.front(), result.reason.c_str());
            continue;
        }
        // Not reached: put the batch back and wait before trying again,
        // longer each time, up to a minute.  A list the exchange broke off
        // on is sent again job by job, and a single job goes behind the
        // others waiting, so that one job the central manager cannot take
        // never keeps the jobs after it from getting there.
        dprintfx(D_ALWAYS, "The central manager could not be reached; %zu job(s) will be sent again in %d s.\n",
                 batch.size(), backoff_s);
        {
            std::unique_lock<std::mutex> lk(queue_mutex_);
            if (batch.size() > 1) {
                // Put in front in their old order, so jobs keep their place before ones submitted
                // later.
                unsent_.insert(unsent_.begin(), batch.begin(), batch.end());
                singly_ = batch.size();
            } else {
                unsent_.insert(unsent_.end(), batch.begin(), batch.end());
            }
            // The predicate looks at stopping_ alone: a new submission wakes the thread but does
            // not cut the pause short, while a shutdown does.
            work_.wait_for(lk, seconds(backoff_s), [&] { return stopping_.load(); });
        }
        // Repeated failures wait 1, 2, 4, 8, 16, 32 and then 60 seconds each time. An answer of
        // either kind sets the pause back to 1 once its jobs are marked.
        backoff_s = std::min(backoff_s * 2, 60);
    }
}
