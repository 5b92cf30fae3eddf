// Moves of jobs between the clusters of a multicluster: the central
// manager's move order (143) sends a job that has not started to the
// scheduling daemon of another cluster (144, from daemon to daemon, over
// TCP with the cluster key the clusters share).
//
// The order of what reaches the disk makes a move happen once: the intent
// ('V': the job and the cluster) is journaled first; the other daemon
// journals the job, with its origin, before it answers; only then do the
// job's steps end here (removed, with their reports to the central
// manager).  A crash in between leaves the intent in the journal, and the
// restarted daemon hands the job over again; the other daemon knows the
// origin and answers with the job it made the first time.  A refusal is
// journaled too ('W'), and the job stays.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "RecordBytes.h"
#include "Schedd.h"
#include "ScheddTransactions.h"
#include "StepRoad.h"
#include "cmd/QwApi.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/RequestParms.h"
#include "model/Step.h"
#include "record/Element.h"
#include "security/PeerAuth.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "submit/JobCommandFile.h"
#include "submit/Submit.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"

namespace {

// Both ends use this one constant: forward_move sends it as the request code, and
// register_job_move_commands ties it to the handler that takes the job.
constexpr int32_t kMoveInCommand = 144;

// Builds the journal record of one step of a move. A 'V' record carries the kind, the job number
// and the cluster; any other kind, such as 'W', carries just the kind and the number, so the
// cluster passed with it is not written.
std::string move_record(char kind, int32_t number, const std::string& cluster) {
    std::string out(1, kind);
    put32(out, static_cast<uint32_t>(number));
    if (kind == 'V') put_text(out, cluster);
    return out;
}

}  // namespace

// True from the moment a move is marked in moving_ until it is settled as done, refused or given
// up. The map is read under queue_mutex_, so a caller must not hold that mutex already.
bool Schedd::moving(int32_t number) const {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    return moving_.count(number) != 0;
}

// Checks and marks the job, journals the intent and then lets forward_move do the hand-over.
// Returns 1 when the job has moved or its move is already in hand, and 0 with the reason in why.
int Schedd::move_job(const std::string& job_id, const std::string& cluster, std::string& why) {
    int32_t number = 0;
    int ignored = 0;
    // The parser wants a step identifier, so ".0" is added to the job's: "host.12" is parsed as
    // "host.12.0", which gives number 12 and a step index that is not used.
    if (!parse_step_id(job_id + ".0", number, ignored)) {
        why = "job " + job_id + " is not one of this daemon's";
        return 0;
    }
    // Held through the whole hand-over, network exchange included, so moves ordered here and moves
    // carried on by the thread of resume_recovered_moves go one at a time. queue_mutex_ is taken
    // inside it and for short stretches, which leaves the queue usable meanwhile; keep that order
    // of the two locks.
    std::lock_guard<std::mutex> one(move_mutex_);
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        // An order repeated after its answer was lost finds the move done.
        if (moved_away_.count(number)) return 1;
        // A move carried on from an earlier run is in hand.
        if (moving_.count(number)) return 1;
        auto job = jobs_.find(number);
        if (job == jobs_.end()) {
            why = "job " + job_id + " is not queued here";
            return 0;
        }
        // One step that is in runs_ or has ended keeps the whole job here, since a job moves with
        // all its steps or not at all.
        for (std::size_t i = 0; i < job->second.step_states.size(); ++i) {
            const std::string step = job_id + "." + std::to_string(i);
            if (runs_.count(step) || step_has_ended(static_cast<unsigned char>(job->second.step_states[i]))) {
                why = "step " + step + " has started";
                return 0;
            }
        }
        // The mark is set under the same lock as the checks above, so moving() already reports the
        // job while the intent is being written. If the journal fails, the mark is taken back
        // below.
        moving_[number] = cluster;
    }
    if (journal_.append(move_record('V', number, cluster)) < 0) {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        moving_.erase(number);
        why = "the journal cannot take the move";
        return 0;
    }
    dprintfx(D_ALWAYS, "MoveJob: job %s goes to cluster %s.\n", job_id.c_str(), cluster.c_str());
    const int rc = forward_move(number, cluster, why);
    // A refusal returns 0 and forward_move has settled it already, with its 'W' record and the
    // mark removed. With a negative result the mark is still set, and it is cleared here.
    if (rc < 0) {
        // The other daemon could not be reached: the move is given up,
        // the job stays here.
        journal_.append(move_record('W', number, cluster));
        std::lock_guard<std::mutex> lk(queue_mutex_);
        moving_.erase(number);
    }
    return rc > 0 ? 1 : 0;
}

// Hands one marked job over and, on success, ends its steps here. Returns 1 when the other daemon
// has the job, 0 when the move is refused for good, and -1 when there was no connection or no
// answer. For -1 the mark in moving_ is left to the caller: move_job drops it, the resuming thread
// tries again. Callers hold move_mutex_ but not queue_mutex_.
int Schedd::forward_move(int32_t number, const std::string& cluster, std::string& why) {
    const std::string job_id = Schedd::job_id(number);
    QwCluster* cl = QwConfig::this_cluster;
    QwMCluster* mc = cl ? cl->getMCluster() : nullptr;
    const QwMClusterMember* m = mc ? mc->member(string(cluster.c_str())) : nullptr;
    std::string origin_cluster = mc ? mc->name.chars() : "";
    std::string host;
    int port = 0;
    if (m) {
        host = m->schedd_host.chars();
        port = m->schedd_port;
    }
    // The name, host and port were copied out above because m belongs to mc, which must not be
    // used once this reference is given back.
    if (mc) mc->rel_ref();
    JobRecord r;
    QueuedJob q;
    {
        // The queue entry is copied under the lock, so the journal can be read through its offset
        // afterwards without holding up the queue.
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(number);
        if (it != jobs_.end()) q = it->second;
    }
    std::string payload;
    int refused = 0;
    // An empty host stands for every way the target can be missing: no cluster configuration, no
    // multicluster, no such member, or a member without a host. Trying again would not help, so
    // this counts as a refusal and not as -1.
    if (host.empty()) {
        why = "cluster " + cluster + " is not a cluster of the multicluster";
        refused = 1;
    } else if (!journal_.read_at(q.offset, payload) || !decode_job_record(payload, r)) {
        why = "job " + job_id + " cannot be read back from the journal";
        refused = 1;
    }
    std::string new_id;
    if (!refused) {
        const int fd = connect_tcp(host.c_str(), port, 10000);
        string reason;
        // The key exchange is tried only on an open connection. When the connection itself failed,
        // reason stays empty and the message ends without the colon and the detail.
        if (fd < 0 || !peer_auth_connect(fd, clusterKey(), host_.c_str(), 10000, reason)) {
            if (fd >= 0) ::close(fd);
            why = "the scheduling daemon of cluster " + cluster + " on " + host + " cannot be reached" +
                  (reason.empty() ? std::string() : std::string(": ") + reason.chars());
            dprintfx(D_ALWAYS, "MoveJob: job %s: %s.\n", job_id.c_str(), why.c_str());
            return -1;
        }
        QwStream s(new FileDesc(fd));
        s.set_timeout(60);
        s.encode();
        int32_t code = kMoveInCommand;
        // The origin is the cluster name, a slash and the job identifier, for example
        // "east/host.12". take_moved_job looks it up to recognise a repeated hand-over, so it must
        // come out the same at each attempt for the same job.
        string origin((origin_cluster + "/" + job_id).c_str()), owner(r.owner.c_str()), file(r.file_name.c_str()),
            dir(r.initial_dir.c_str());
        // The uid travels as a signed 32-bit value, and the receiver's cast back restores it:
        // 4294967294 goes out as -2 and arrives as 4294967294.
        int32_t uid = static_cast<int32_t>(r.uid), qdate = r.queue_date;
        char* text = r.text.empty() ? nullptr : &r.text[0];
        unsigned int size = static_cast<unsigned int>(r.text.size());
        char empty = 0;
        // An empty command file still gives xdr_bytes a valid address; with size 0 no byte is read
        // from it.
        if (!text) text = &empty;
        // After the code, the fields go out in the order in which MovedJobInbound::do_command
        // reads them: origin, owner, uid, queue date, file, directory, text. A change here needs
        // the same change there.
        int ok = s.route(code) && s.route(origin) && s.route(owner) && s.route(uid) && s.route(qdate) &&
                 s.route(file) && s.route(dir) &&
                 xdr_bytes(s.xdrs(), &text, &size, static_cast<unsigned int>(kJobCommandFileMaxBytes)) &&
                 s.endofrecord(1);
        int32_t answer = -1;
        string text_back;
        if (ok) {
            s.decode();
            ok = s.route(answer) && s.route(text_back);
        }
        if (!ok) {
            why = "the scheduling daemon of cluster " + cluster + " did not answer";
            dprintfx(D_ALWAYS, "MoveJob: job %s: %s.\n", job_id.c_str(), why.c_str());
            return -1;
        }
        // Any answer other than 1 is a refusal. The text that comes with it is then the reason;
        // with 1 it is the job's identifier in the other cluster.
        if (answer != 1) {
            why = std::string("cluster ") + cluster + " refused the job: " + text_back.chars();
            refused = 1;
        } else {
            new_id = text_back.chars();
        }
    }
    // Local refusals and those of the other daemon end here alike. The 'W' record goes to the
    // journal before the mark is cleared, and the 0 returned stops the resuming thread from trying
    // again.
    if (refused) {
        dprintfx(D_ALWAYS, "MoveJob: job %s is not moved: %s.\n", job_id.c_str(), why.c_str());
        journal_.append(move_record('W', number, cluster));
        std::lock_guard<std::mutex> lk(queue_mutex_);
        moving_.erase(number);
        return 0;
    }
    // The other cluster has the job on disk: it leaves this queue.
    dprintfx(D_ALWAYS, "MoveJob: job %s is in the journal of cluster %s as %s.\n", job_id.c_str(), cluster.c_str(),
             new_id.c_str());
    // The steps to end are gathered under the lock and ended after it is released, because
    // end_step and the reports are called without queue_mutex_.
    std::vector<std::string> ended;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto it = jobs_.find(number);
        if (it != jobs_.end())
            for (std::size_t i = 0; i < it->second.step_states.size(); ++i) {
                // A step that has already ended keeps its own end and gets neither a new history
                // entry nor a report.
                if (step_has_ended(static_cast<unsigned char>(it->second.step_states[i]))) continue;
                // How the step ended, and where the job went, is noted before end_step is called,
                // so the history has it by the time the step ends.
                if (qwacct::StepHistory* h = it->second.step_history_for_change(i)) {
                    h->how = qwacct::EndHow::REMOVED;
                    h->removed_by = "moved to " + cluster + " as " + new_id;
                }
                ended.push_back(job_id + "." + std::to_string(i));
            }
    }
    for (const std::string& step : ended) {
        end_step(step, Step::REMOVED);
        queueNegotiator(new StepReportOutbound(REPORT_REMOVED, step, 0));
    }
    {
        // Both sets change under one lock, so a repeated order finds the number in moving_ or in
        // moved_away_ at any moment, and move_job answers it with 1.
        std::lock_guard<std::mutex> lk(queue_mutex_);
        moving_.erase(number);
        moved_away_.insert(number);
    }
    dprintfx(D_ALWAYS, "MoveJob: job %s has moved to cluster %s as %s.\n", job_id.c_str(), cluster.c_str(),
             new_id.c_str());
    return 1;
}

// Carries on the moves whose intent was found in the journal without an outcome. Those whose job
// is no longer in the queue are dropped. The marks are set before the thread starts, so a new
// order for such a job is answered as in hand. The list is emptied, so a second call does nothing.
void Schedd::resume_recovered_moves() {
    std::vector<std::pair<int32_t, std::string>> pending;
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        for (const auto& m : recovered_moves_)
            if (jobs_.count(m.first)) {
                moving_[m.first] = m.second;
                pending.push_back(m);
            }
        recovered_moves_.clear();
    }
    if (pending.empty()) return;
    dprintfx(D_ALWAYS, "MoveJob: %zu move(s) of an earlier run are carried on.\n", pending.size());
    // The thread works on its own copy of the list, but it also uses this object through this, so
    // the object has to outlive it.
    move_thread_ = std::thread([this, pending] {
        for (const auto& m : pending) {
            // Until the other daemon answers: it has the job or refuses it.
            for (int attempt = 0; !stopping(); ++attempt) {
                std::string why;
                // A unique_lock is used because the mutex must be given up before the pause;
                // otherwise orders for other jobs would wait while this one sleeps.
                std::unique_lock<std::mutex> one(move_mutex_);
                if (forward_move(m.first, m.second, why) >= 0) break;
                one.unlock();
                // Waits about two seconds (20 times 100000 microseconds) in short slices, so that
                // a stopping daemon is noticed within about a tenth of a second.
                for (int i = 0; i < 20 && !stopping(); ++i) ::usleep(100000);
            }
        }
    });
}

// Takes a job from another cluster into this queue under a number of its own. Returns 1 with
// new_id, for a new job as for one taken earlier from the same origin, and 0 with the reason in
// why.
int Schedd::take_moved_job(const std::string& origin, const JobRecord& in, std::string& new_id, std::string& why) {
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        auto seen = origins_.find(origin);
        if (seen != origins_.end()) {
            new_id = host_ + "." + std::to_string(seen->second);
            dprintfx(D_ALWAYS, "MoveJob: job %s from %s was taken before.\n", new_id.c_str(), origin.c_str());
            return 1;
        }
    }
    // Tested after the origin lookup, so a drained daemon still confirms a job it took before and
    // the sender can finish its move.
    if (drained_) {
        why = "the scheduling daemon on " + host_ + " is drained and takes no new jobs";
        return 0;
    }
    JobCommandFileOptions opt;
    opt.file_name = in.file_name.empty() ? "job command file" : in.file_name;
    opt.initial_dir = in.initial_dir;
    // Parsed to check the command file and to count its steps. The Job is released at once; what
    // is kept is the record with the text.
    Job* parsed = parse_job_command_file(in.text, opt, why);
    if (!parsed) return 0;
    JobRecord r = in;
    r.steps = parsed->steps().count();
    parsed->rel_ref("Schedd::take_moved_job");
    r.origin = origin;
    // One hand-over at a time, so that a second one of the same origin
    // finds the first.
    static std::mutex taking;
    std::lock_guard<std::mutex> one(taking);
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        // Looked up again under the taking mutex: two hand-overs of one origin can both pass the
        // first lookup, and the later one must find the earlier one's number here.
        auto seen = origins_.find(origin);
        if (seen != origins_.end()) {
            new_id = host_ + "." + std::to_string(seen->second);
            return 1;
        }
        // The number is used up even if the journal write below fails; the next job then simply
        // gets the following one.
        r.number = next_number_++;
    }
    // The job is on record, origin included, before it appears in the queue or the sender is told.
    // A failed write therefore leaves nothing in the maps to undo.
    const int64_t offset = journal_.append(encode_job_record(r));
    if (offset < 0) {
        why = "the scheduling daemon cannot write its journal; the job was not taken";
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(queue_mutex_);
        // The queue entry, its origin and its place among the unsent jobs appear together under
        // one lock, and the worker is woken once they are all there.
        jobs_[r.number] = QueuedJob::from_record(r, static_cast<uint64_t>(offset));
        origins_[origin] = r.number;
        unsent_.push_back(r.number);
    }
    work_.notify_one();
    new_id = host_ + "." + std::to_string(r.number);
    dprintfx(D_ALWAYS, "MoveJob: job %s from %s is taken as %s.\n", new_id.c_str(), origin.c_str(), new_id.c_str());
    return 1;
}

// ---- the requests ----

namespace {

class MoveJobOrderInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

// Runs the whole move before it answers, so the central manager waits for the hand-over. An order
// that cannot be read is answered with 0, like a move that failed; the reason goes to the log and
// not into the answer.
void MoveJobOrderInbound::do_command() {
    if (!schedd_order_from_central_manager(*this, "MoveJob order")) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.decode();
    QwMoveJobParms* parms = new QwMoveJobParms(0);
    // The reference taken here keeps the parameters alive through move_job and the log line, and
    // is given back once they are no longer needed.
    parms->get_ref(nullptr);
    Element* e = parms;
    const int ok = Element::route_decode(s, e) && s.skiprecord();
    int32_t answer = 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "MoveJob: the order could not be read.\n");
    } else {
        std::string why;
        answer = Schedd::theSchedd->move_job(parms->jobId.chars(), parms->clusterName.chars(), why);
        if (!answer) dprintfx(D_ALWAYS, "MoveJob: job %s: %s.\n", parms->jobId.chars(), why.c_str());
    }
    parms->rel_ref(nullptr);
    s.encode();
    status_ = s.route(answer) && s.endofrecord(1);
}

class MovedJobInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

// Receiving end of forward_move. An unreadable hand-over gets no answer, which the sender sees as
// -1; a readable one is answered with 1 or 0 and a text.
void MovedJobInbound::do_command() {
    const NetConnection* c = static_cast<const NetConnection*>(context());
    // Only a daemon that proved the cluster key hands jobs over.
    if (!from_key_holder(*this, "MoveJob: a job hand-over")) {
        status_ = 0;
        return;
    }
    QwStream& s = *stream_;
    s.decode();
    string origin, owner, file, dir;
    int32_t uid = 0, qdate = 0;
    // Null on purpose: xdr_bytes then allocates the buffer itself, up to the given limit. It is
    // copied into the record and freed before ok is tested, so the early return does not leak it.
    char* data = nullptr;
    unsigned int size = 0;
    const int ok = s.route(origin) && s.route(owner) && s.route(uid) && s.route(qdate) && s.route(file) &&
                   s.route(dir) && xdr_bytes(s.xdrs(), &data, &size, static_cast<unsigned int>(kJobCommandFileMaxBytes)) &&
                   s.skiprecord();
    JobRecord r;
    if (data) r.text.assign(data, size);
    std::free(data);
    // The origin is the key that recognises a repeated hand-over, so a job without one is not
    // accepted.
    if (!ok || origin.empty() || owner.empty()) {
        dprintfx(D_ALWAYS, "MoveJob: a job hand-over from %s could not be read.\n", c->peer_text.chars());
        status_ = 0;
        return;
    }
    r.owner = owner.chars();
    r.uid = static_cast<uint32_t>(uid);
    r.queue_date = qdate;
    r.file_name = file.chars();
    r.initial_dir = dir.chars();
    std::string new_id, why;
    int32_t answer = Schedd::theSchedd->take_moved_job(origin.chars(), r, new_id, why);
    // One text field serves both outcomes: the new identifier with 1, the reason with 0.
    string back((answer ? new_id : why).c_str());
    if (!answer) dprintfx(D_ALWAYS, "MoveJob: job %s is refused: %s.\n", origin.chars(), why.c_str());
    s.encode();
    status_ = s.route(answer) && s.route(back) && s.endofrecord(1);
}

}  // namespace

void register_job_move_commands(Schedd& p) {
    p.registerCommand(143, "MoveJob", &CommandDriver<MoveJobOrderInbound>::run);
    p.registerCommand(kMoveInCommand, "MovedJob", &CommandDriver<MovedJobInbound>::run);
}
