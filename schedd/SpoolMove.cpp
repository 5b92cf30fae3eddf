// Taking over the spool of another scheduling daemon (qwmovespool): the
// jobs of a daemon that has failed go on here, each under the identifier
// it had there ("<its host>.<n>"), which this daemon never gives one of its
// own jobs.
//
// What reaches the disk in which order makes each job move once: the
// central manager is asked first (156) whether the move is allowed (it
// refuses while the other daemon is not fenced) and makes this daemon the
// job's daemon; then the job, with its steps' states, changes, bindings and
// history, is journaled here as one record ('S'); only then is its end
// written to the other spool's journal (an 'E' record without a history
// line), so that neither a second move nor the other daemon, started
// again, hands it on.  A crash after the first step leaves the job in the
// other spool, and a second move takes it; one after the second finds the
// job here already and only marks it there.
//
// The spool must be a directory of a scheduling daemon's spool (it holds
// job_queue.journal), reached without following a symbolic link, not this
// daemon's own, and not in use: a live daemon holds its journal locked.
// Only an administrator on this machine (the kernel names the user on the
// Unix socket) may ask.  A job with a step under way stays where it is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "RecordBytes.h"
#include "Schedd.h"
#include "ScheddTransactions.h"
#include "cmd/SpoolMoveApi.h"
#include "config/Security.h"
#include "config/Keywords.h"
#include "config/QwConfig.h"
#include "daemon/NetConnection.h"
#include "log/Debug.h"
#include "model/Step.h"
#include "stream/NetStream.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"
#include "util/QwString.h"

namespace {

const char* const kJournalName = "job_queue.journal";
constexpr int32_t kRouteSchedd = 2;
constexpr int32_t kRouteCm = 3;
constexpr std::size_t kMaxPath = 4096;

bool administrator(const std::string& user) {
    QwCluster* c = QwConfig::this_cluster;
    if (!c || user.empty()) return false;
    return qw_user_is_administrator(string(user.c_str()), nullptr, c) == 1;
}

// The directory at the absolute path, every component reached without
// following a symbolic link; -1 with why set.
int open_directory_no_links(const std::string& path, std::string& why) {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 1;
    while (fd >= 0 && at < path.size()) {
        std::size_t next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(at, next - at);
        at = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ::close(fd);
            why = "The spool directory " + path + " must be named without \"..\".";
            return -1;
        }
        const int sub = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        fd = sub;
        if (fd < 0) {
            why = "The spool directory " + path + " cannot be opened: " +
                  (err == ELOOP || err == ENOTDIR ? std::string("a part of it is a symbolic link or not a directory")
                                                  : std::string(std::strerror(err))) +
                  ".";
            return -1;
        }
    }
    if (fd < 0) why = "The spool directory " + path + " cannot be opened: " + std::strerror(errno) + ".";
    return fd;
}

std::string host_of(const std::string& job_id) {
    const std::size_t dot = job_id.rfind('.');
    return dot == std::string::npos ? std::string() : job_id.substr(0, dot);
}

// What the central manager answered a spool move: the outcome's answer
// (-1 not reached).
class SpoolJobOutbound : public OutboundTransAction {
public:
    SpoolJobOutbound(std::string job, std::string from, std::string to, std::shared_ptr<CmOutcome> outcome)
        : OutboundTransAction(MOVE_SPOOL_COMMAND, SOCKET_STREAM), job_(std::move(job)), from_(std::move(from)),
          to_(std::move(to)), outcome_(std::move(outcome)) {
        set_origin(kRouteSchedd);
        set_destination(kRouteCm);
    }
    ~SpoolJobOutbound() override { outcome_->finish(-1, "not sent"); }
    void do_command() override {
        QwStream& s = *stream_;
        s.encode();
        string job(job_.c_str()), from(from_.c_str()), to(to_.c_str());
        int32_t ack = -1;
        status_ = s.route(job) && s.route(from) && s.route(to) && s.endofrecord(1);
        if (status_) {
            s.decode();
            status_ = s.route(ack) && s.skiprecord();
        }
        outcome_->finish(status_ ? ack : -1, std::string());
    }
    _reinit_rc reInit(int attempts) override { return attempts < 3 ? REINIT_RETRY : REINIT_GIVE_UP; }
    int set_thread_control() override {
        Thread::loseControl();
        return 1;
    }
    void cancel() override { outcome_->finish(-1, "not sent"); }
    void dequeued() override {
        OutboundTransAction::dequeued();
        outcome_->finish(-1, "not sent");
    }

private:
    std::string job_, from_, to_;
    std::shared_ptr<CmOutcome> outcome_;
};

}  // namespace

int Schedd::take_spool(const std::string& dir, const std::string& requester, std::vector<SpoolJobOutcome>& outcomes,
                       std::string& why) {
    outcomes.clear();
    if (!administrator(requester)) {
        why = "Only a Queuewright administrator may move a spool; " +
              (requester.empty() ? std::string("the requesting user is not known") : requester + " is not one") + ".";
        return -1;
    }
    if (dir.empty() || dir[0] != '/' || dir.size() > kMaxPath) {
        why = "The spool directory must be named by an absolute path.";
        return -1;
    }
    std::lock_guard<std::mutex> one(take_mutex_);
    const int dfd = open_directory_no_links(dir, why);
    if (dfd < 0) return -1;
    struct stat st {}, own {};
    if (::fstat(dfd, &st) != 0 || (::stat(spool_dir_.c_str(), &own) == 0 && st.st_dev == own.st_dev &&
                                   st.st_ino == own.st_ino)) {
        ::close(dfd);
        why = "The spool directory " + dir + " is this scheduling daemon's own spool.";
        return -1;
    }
    const int jfd = ::openat(dfd, kJournalName, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    const int err = errno;
    ::close(dfd);
    struct stat js {};
    if (jfd < 0 || ::fstat(jfd, &js) != 0 || !S_ISREG(js.st_mode)) {
        if (jfd >= 0) ::close(jfd);
        why = "The directory " + dir + " is not the spool of a scheduling daemon: " +
              (jfd >= 0 || err == ELOOP ? std::string(kJournalName) + " there is not a plain file"
                                        : err == ENOENT ? std::string("it holds no ") + kJournalName
                                                        : std::string(kJournalName) + ": " + std::strerror(err)) +
              ".";
        return -1;
    }
    // A daemon that runs on the spool holds its journal locked; this lock
    // is held until the move is over, so that none starts on it meanwhile.
    if (::flock(jfd, LOCK_EX | LOCK_NB) != 0) {
        ::close(jfd);
        why = "The spool " + dir + " is in use: a scheduling daemon runs on it.";
        return -1;
    }
    const std::string path = dir + "/" + kJournalName;
    Journal other;
    JournalImage image;
    std::string note, error;
    if (!other.open_fd(jfd, path, [&](uint64_t offset, const std::string& p) { image.visit(offset, p); }, note,
                       error)) {
        why = "The spool " + dir + " cannot be read: " + error + ".";
        return -1;
    }
    if (!note.empty()) dprintfx(D_ALWAYS, "MoveSpool: %s\n", note.c_str());
    if (image.host.empty()) {
        why = "The spool " + dir + " does not say which scheduling daemon's it is; it cannot be moved.";
        return -1;
    }
    if (stricmp(image.host.c_str(), host_.c_str()) == 0) {
        why = "The spool " + dir + " is a spool of this host's scheduling daemon (" + host_ +
              "); its job identifiers are this daemon's own.";
        return -1;
    }
    dprintfx(D_ALWAYS, "MoveSpool: %s asks for the %zu job(s) of the spool %s of the scheduling daemon on %s.\n",
             requester.c_str(), image.jobs.size(), dir.c_str(), image.host.c_str());
    int result = 0;
    for (auto& entry : image.jobs) {
        const int32_t theirs = entry.first;
        QueuedJob& job = entry.second;
        SpoolJobOutcome o;
        o.job_id = job.id_on(image.host);
        o.flag = 1;
        bool under_way = false;
        for (std::size_t i = 0; i < job.step_states.size(); ++i)
            if (image.runs.count({theirs, static_cast<int>(i)})) under_way = true;
        bool known = false;
        {
            std::lock_guard<std::mutex> lk(spool_ids_mutex_);
            known = spool_ids_.count(o.job_id) != 0;
        }
        int ack = 0;
        if (known) {
            // Taken in a move that broke off before it marked the spool.
            o.flag = 0;
            dprintfx(D_ALWAYS, "MoveSpool: job %s was taken over before; the spool now says so.\n", o.job_id.c_str());
        } else if (stricmp(host_of(o.job_id).c_str(), host_.c_str()) == 0) {
            o.why = "The job " + o.job_id + " carries an identifier of this scheduling daemon.";
        } else if (image.moves.count(theirs)) {
            o.why = "The job " + o.job_id + " is being moved to cluster " + image.moves[theirs] + ".";
        } else if (under_way) {
            o.why = "The job " + o.job_id + " has a step under way; it stays in the spool.";
        } else {
            auto answer = std::make_shared<CmOutcome>();
            queueNegotiator(new SpoolJobOutbound(o.job_id, image.host, host_, answer));
            ack = answer->wait().answer;
            switch (ack) {
            case 1:
            case 2: break;
            case 3: o.why = "The central manager has no machine record for " + host_ + "."; break;
            case 4:
                o.why = "The central manager has not fenced the scheduling daemon on " + image.host +
                        "; set schedd_fenced = true in its machine stanza first.";
                break;
            case 5: o.why = "The central manager has fenced the scheduling daemon on " + host_ + "."; break;
            default: o.why = "The central manager could not be reached."; break;
            }
        }
        if (ack == 1 || ack == 2) {
            // The job as one record, under a number of this daemon's that
            // none of its own identifiers will name.
            std::string payload;
            JobRecord r;
            if (!other.read_at(job.offset, payload) || !decode_job_record(payload, r)) {
                o.why = "The job " + o.job_id + " cannot be read back from the spool.";
            } else {
                {
                    std::lock_guard<std::mutex> lk(queue_mutex_);
                    r.number = next_number_++;
                }
                r.spool_id = o.job_id;
                std::vector<std::string> parts;
                for (std::size_t i = 0; i < job.step_states.size(); ++i) {
                    if (job.step_states[i] == static_cast<char>(Step::IDLE)) continue;
                    DispatchRecord d;
                    d.number = r.number;
                    d.step = static_cast<int32_t>(i);
                    d.state = static_cast<unsigned char>(job.step_states[i]);
                    parts.push_back(encode_dispatch_record(d));
                }
                const QueuedJobDetails none_gathered;
                const QueuedJobDetails& more = job.details() ? *job.details() : none_gathered;
                for (const StepChange& c : more.changes) parts.push_back(encode_change_record(r.number, c));
                for (const auto& b : more.bindings) parts.push_back(encode_binding_record({r.number, b.first, b.second}));
                const std::string none = qwacct::format_step_field(qwacct::StepHistory());
                for (std::size_t i = 0; i < more.steps.size(); ++i) {
                    const std::string field = qwacct::format_step_field(more.steps[i]);
                    if (field == none) continue;
                    std::string a = "A";
                    put32(a, static_cast<uint32_t>(r.number));
                    put32(a, static_cast<uint32_t>(i));
                    put_text(a, field);
                    parts.push_back(a);
                }
                const int64_t offset = journal_.append(encode_taken_job(encode_job_record(r), parts));
                if (offset < 0) {
                    o.why = "This scheduling daemon cannot write its journal; the job " + o.job_id + " stays.";
                    dprintfx(D_ALWAYS, "MoveSpool: job %s could not be journaled, although the central manager "
                                       "was told (%d).\n", o.job_id.c_str(), ack);
                } else {
                    QueuedJob q = job;
                    q.number = r.number;
                    q.offset = static_cast<uint64_t>(offset);
                    q.set_spool_id(o.job_id);
                    // A job the central manager does not know goes to it as
                    // a new job of this daemon's.
                    q.cm_state = ack == 1 ? 1 : 0;
                    note_spool_id(o.job_id, r.number);
                    {
                        std::lock_guard<std::mutex> lk(queue_mutex_);
                        jobs_[r.number] = q;
                        if (ack == 2) unsent_.push_back(r.number);
                    }
                    if (ack == 2) work_.notify_one();
                    o.flag = 0;
                    dprintfx(D_ALWAYS, "MoveSpool: job %s of %s is taken over%s.\n", o.job_id.c_str(),
                             image.host.c_str(), ack == 2 ? " and goes to the central manager as a new job" : "");
                }
            }
        }
        if (o.flag == 0 && other.append(encode_end_record(theirs, Step::REMOVED, std::string())) < 0) {
            o.why = "The job " + o.job_id + " was taken over, but the spool " + dir +
                    " could not record it: do not start its scheduling daemon again.";
            dprintfx(D_ALWAYS, "MoveSpool: %s\n", o.why.c_str());
            result = 1;
        }
        if (o.flag) {
            result = 1;
            dprintfx(D_ALWAYS, "MoveSpool: job %s is not taken over: %s\n", o.job_id.c_str(), o.why.c_str());
        }
        outcomes.push_back(o);
    }
    return result;
}

// ---- the request ----

namespace {

class MoveSpoolInbound : public ScheddRequestInbound {
public:
    using ScheddRequestInbound::ScheddRequestInbound;
    void do_command() override;
};

void MoveSpoolInbound::do_command() {
    const NetConnection* c = static_cast<const NetConnection*>(context());
    QwStream& s = *stream_;
    dprintfx(D_PERF, "@@@ MoveSpool\n");
    s.decode();
    string dir;
    if (!s.route(dir) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "MoveSpool: the request from %s could not be read.\n",
                 c ? c->peer_text.chars() : "an unknown peer");
        status_ = 0;
        return;
    }
    // Who asks: the user the kernel names on the Unix socket.  A peer over
    // TCP holds the cluster key but names no user.
    std::string requester = c && c->has_peer_cred ? c->peer_cred.user.chars() : "";
    std::vector<Schedd::SpoolJobOutcome> outcomes;
    std::string why;
    int32_t result = -1;
    if (requester.empty()) {
        why = "A spool move is taken only from an administrator on the scheduling daemon's machine.";
    } else {
        result = Schedd::theSchedd->take_spool(dir.chars(), requester, outcomes, why);
    }
    if (result < 0)
        dprintfx(D_ALWAYS, "MoveSpool: the request of %s for %s is refused: %s\n",
                 c ? c->peer_text.chars() : "an unknown peer", dir.chars(), why.c_str());
    s.encode();
    string text(why.c_str());
    int32_t count = static_cast<int32_t>(outcomes.size());
    int ok = s.route(result) && s.route(text) && s.route(count);
    for (const auto& o : outcomes) {
        string job(o.job_id.c_str()), message(o.why.c_str());
        int32_t flag = o.flag;
        ok = ok && s.route(job) && s.route(flag) && s.route(message);
    }
    status_ = ok && s.endofrecord(1);
}

}  // namespace

void register_spool_move_command(Schedd& p) {
    p.registerCommand(MOVE_SPOOL_COMMAND, "MoveSpool", &CommandDriver<MoveSpoolInbound>::run);
    p.commandTable()->open_to_local_users(MOVE_SPOOL_COMMAND);
}
