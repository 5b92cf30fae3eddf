#include "requests/WholeQueueAnswer.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/Debug.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "record/ContextList.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/Thread.h"

namespace {

// A whole-queue answer walks records spread over the heap and waits on
// memory more than it encodes: the records of the jobs ahead of the one
// encoded are asked for early.  A job's own record first, then the record
// of its first step (whose address the job's list holds), and that step's
// variables last, each once the record that holds its address has had time
// to arrive.
constexpr std::size_t kPrefetchAhead = 12;

void prefetch_range(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off);
}

void prefetch_jobs_ahead(const std::vector<Job*>& jobs, std::size_t i, std::size_t end) {
    if (i + 3 * kPrefetchAhead < end) prefetch_range(jobs[i + 3 * kPrefetchAhead], sizeof(Job));
    if (i + 2 * kPrefetchAhead < end) {
        UiList<JobStep>::cursor_t cur = nullptr;
        if (JobStep* js = jobs[i + 2 * kPrefetchAhead]->steps().list().next(cur))
            prefetch_range(static_cast<Step*>(js), sizeof(Step));
    }
    if (i + kPrefetchAhead < end) {
        UiList<JobStep>::cursor_t cur = nullptr;
        if (JobStep* js = jobs[i + kPrefetchAhead]->steps().list().next(cur))
            if (StepVars* v = js->stepVars()) prefetch_range(v, sizeof(StepVars));
    }
}

// The reply's settings the records are made with, taken once by the
// connection's thread: the helpers never read the reply itself.
struct ReplySettings {
    explicit ReplySettings(const QwStream& reply)
        : list_update_mode(reply.list_update_mode()),
          ownership(reply.ownership_setting()),
          auxiliary(reply.auxiliary_setting()),
          route_flag(reply.route_flag()) {}
    int list_update_mode;
    int ownership;
    int auxiliary;
    uint32_t route_flag;
};

// The bytes of a run's records, in memory mapped for the answer alone and
// given back to the system when the answer ends: the runs are made on
// helper threads, whose allocators would otherwise keep the freed buffers
// for the next answer.  The room grows by doubling; writing is all it
// does.
class RunBuffer : public XdrIo {
public:
    RunBuffer() = default;
    ~RunBuffer() override {
        if (base_) ::munmap(base_, size_);
    }
    RunBuffer(const RunBuffer&) = delete;
    RunBuffer& operator=(const RunBuffer&) = delete;

    int put_bytes(const void* src, std::size_t n) override {
        if (!grow(used() + n)) return 0;
        if (n > 0) std::memcpy(wpos_, src, n);
        wpos_ += n;
        return 1;
    }
    int get_bytes(void*, std::size_t) override { return 0; }
    int has_remaining(std::uint64_t) override { return 0; }

    // Drops what was written; the room is kept.
    void clear() { wpos_ = base_; }
    std::size_t used() const { return base_ ? static_cast<std::size_t>(wpos_ - base_) : 0; }
    const uint8_t* data() const { return base_; }

private:
    bool grow(std::size_t need) {
        if (need <= size_) return true;
        if (need > (std::size_t{1} << 40)) return false;
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t size = std::max<std::size_t>(size_ * 2, std::size_t{128} * 1024);
        while (size < need) size *= 2;
        size = (size + page - 1) / page * page;
        const std::size_t kept = used();
        // A new mapping and a copy rather than a remapping: the thread
        // checker follows mappings made and unmapped, not moved.
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        if (base_) {
            if (kept > 0) std::memcpy(p, base_, kept);
            ::munmap(base_, size_);
        }
        base_ = static_cast<uint8_t*>(p);
        size_ = size;
        wpos_ = base_ + kept;
        wend_ = base_ + size_;
        return true;
    }

    uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
};

// The records of a run of jobs, made one after another in memory with the
// reply's settings: the bytes are those the jobs' records would put on the
// reply, up to the first job whose record cannot be made.  Each run has
// its own record stream and buffer.
class JobRunRecords {
public:
    JobRunRecords() {
        record_.xdrs()->x_io = &buffer_;
        record_.encode();
    }
    ~JobRunRecords() { record_.xdrs()->x_io = nullptr; }
    JobRunRecords(const JobRunRecords&) = delete;
    JobRunRecords& operator=(const JobRunRecords&) = delete;

    // The run [begin, end) of jobs.
    void start(std::size_t begin, std::size_t end) {
        begin_ = begin;
        end_ = end;
        made_ = begin;
        good_bytes_ = 0;
        buffer_.clear();
    }

    void make(const ReplySettings& reply, const std::vector<Job*>& jobs) {
        for (std::size_t i = begin_; i < end_; ++i) {
            prefetch_jobs_ahead(jobs, i, end_);
            record_.set_list_update_mode(reply.list_update_mode);
            record_.set_ownership_setting(reply.ownership);
            record_.set_auxiliary_setting(reply.auxiliary);
            record_.set_route_flag(reply.route_flag);
            if (!jobs[i]->route(record_)) break;
            good_bytes_ = buffer_.used();
            made_ = i + 1;
        }
    }

    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }
    // One past the last job whose record was made.
    std::size_t made() const { return made_; }
    const uint8_t* bytes() const { return buffer_.data(); }
    std::size_t byte_count() const { return good_bytes_; }

private:
    QwStream record_;
    RunBuffer buffer_;
    std::size_t begin_ = 0, end_ = 0, made_ = 0, good_bytes_ = 0;
};

// The state a thread's encoding reads from the thread itself, set the same
// on every thread that makes records of one answer: the transaction served
// (its peer, its field list, which steps it routes) and whether the lists'
// auxiliary flag travels to that peer, found once for the answer.
class AnswerThreadState {
public:
    AnswerThreadState(void* transaction, bool auxiliary_travels)
        : thread_(Thread::current()), previous_(thread_->transaction()), answer_(auxiliary_travels) {
        thread_->set_transaction(transaction);
    }
    ~AnswerThreadState() { thread_->set_transaction(previous_); }
    AnswerThreadState(const AnswerThreadState&) = delete;
    AnswerThreadState& operator=(const AnswerThreadState&) = delete;

private:
    Thread* thread_;
    void* previous_;
    const context_list_detail::AuxiliaryAnswer answer_;
};

// Writes the run's records on the reply (the debug lines of the jobs it
// shows first); 0 once a record could not be made or sent.
int write_run(QwStream& reply, const JobRunRecords& run, const std::vector<Job*>& jobs) {
    const std::size_t shown = run.made() < run.end() ? run.made() + 1 : run.end();
    if (dprintf_flag_is_set(D_FULLDEBUG))
        for (std::size_t i = run.begin(); i < shown; ++i)
            dprintfx(D_FULLDEBUG, "qwq: send job %s\n", jobs[i]->name().chars());
    if (run.byte_count() > 0 && !reply.xdrs()->x_io->put(run.bytes(), run.byte_count())) {
        dprintfx(D_ALWAYS, "Cannot send job %s\n", jobs[run.begin()]->name().chars());
        return 0;
    }
    if (run.made() < run.end()) {
        dprintfx(D_ALWAYS, "Cannot send job %s\n", jobs[run.made()]->name().chars());
        return 0;
    }
    return 1;
}

void release_jobs(std::vector<Job*>& jobs, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) jobs[i]->rel_ref("snapshot_jobs");
}

// Makes the runs one after another on the calling thread.
int send_serial(QwStream& reply, std::vector<Job*>& jobs, const ReplySettings& settings, std::size_t per_run) {
    int ok = 1;
    JobRunRecords run;
    for (std::size_t begin = 0; begin < jobs.size(); begin += per_run) {
        const std::size_t end = std::min(jobs.size(), begin + per_run);
        if (ok) {
            run.start(begin, end);
            run.make(settings, jobs);
            ok = write_run(reply, run, jobs);
        }
        release_jobs(jobs, begin, end);
    }
    return ok;
}

// The runs of one answer made by helper threads and the connection's: a
// thread takes the next run not yet taken while fewer than slots() runs
// wait to be written, the connection's thread writes them in order (making
// one itself while the next to write is not ready).  A run that cannot be
// made or written stops the rest: no thread takes another.
class ParallelAnswer {
public:
    ParallelAnswer(QwStream& reply, std::vector<Job*>& jobs, const ReplySettings& settings,
                   std::size_t per_run, std::size_t first_run, unsigned helpers)
        : reply_(reply),
          jobs_(jobs),
          settings_(settings),
          starts_(run_starts(jobs.size(), per_run, first_run)),
          runs_(starts_.size() - 1),
          transaction_(Thread::current()->transaction()),
          travels_(context_list_detail::auxiliary_travels()) {
        slots_.resize(std::min<std::size_t>(runs_, 2 * static_cast<std::size_t>(helpers)));
        for (auto& s : slots_) s = std::make_unique<Slot>();
        helpers_.reserve(helpers);
        try {
            SignalShield shield;
            for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { help(); });
        } catch (const std::system_error& e) {
            // The runs are made by the threads there are (the connection's
            // alone at worst).
            dprintfx(D_ALWAYS, "qwq: cannot start a thread for the answer: %s\n", e.what());
        }
    }

    ~ParallelAnswer() { finish(); }

    int send() {
        const AnswerThreadState state(transaction_, travels_);
        int ok = 1;
        std::size_t r = 0;
        for (; r < runs_ && ok; ++r) {
            Slot& slot = *slots_[r % slots_.size()];
            std::unique_lock<std::mutex> lock(mutex_);
            while (!slot.ready) {
                if (!make_next(lock)) done_.wait(lock);
            }
            lock.unlock();
            ok = write_run(reply_, slot.records, jobs_);
            release_jobs(jobs_, slot.records.begin(), slot.records.end());
            lock.lock();
            slot.ready = false;
            written_ = r + 1;
            if (!ok) stop_ = true;
            lock.unlock();
            room_.notify_all();
        }
        finish();
        // The runs never written: no thread reads their jobs any more.
        release_jobs(jobs_, starts_[r], jobs_.size());
        return ok;
    }

private:
    // Where each run begins, and the end of the last: the first run of
    // first jobs, each next one twice as long up to per_run.
    static std::vector<std::size_t> run_starts(std::size_t jobs, std::size_t per_run, std::size_t first) {
        std::vector<std::size_t> starts{0};
        std::size_t length = first == 0 ? per_run : std::min(first, per_run);
        for (std::size_t at = 0; at < jobs;) {
            at += std::min(length, jobs - at);
            starts.push_back(at);
            length = std::min(per_run, 2 * length);
        }
        return starts;
    }

    struct Slot {
        JobRunRecords records;
        bool ready = false;  // made, not yet written
    };

    // Takes the next run and makes it, when one may be taken; the lock is
    // held on entry and on return, given up while the run is made.
    bool make_next(std::unique_lock<std::mutex>& lock) {
        if (stop_ || next_ >= runs_ || next_ >= written_ + slots_.size()) return false;
        const std::size_t r = next_++;
        Slot& slot = *slots_[r % slots_.size()];
        lock.unlock();
        slot.records.start(starts_[r], starts_[r + 1]);
        // A record that cannot be made ends the run where it stands (on a
        // helper nothing else would catch it): the run's records made
        // before it go, and the answer ends there.
        try {
            slot.records.make(settings_, jobs_);
        } catch (const std::exception& e) {
            dprintfx(D_ALWAYS, "qwq: the answer's records could not be made: %s\n", e.what());
        }
        lock.lock();
        slot.ready = true;
        done_.notify_all();
        return true;
    }

    void help() {
        const AnswerThreadState state(transaction_, travels_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stop_ || next_ >= runs_) break;
            if (!make_next(lock)) room_.wait(lock);
        }
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        room_.notify_all();
        for (std::thread& t : helpers_)
            if (t.joinable()) t.join();
        helpers_.clear();
    }

    QwStream& reply_;
    std::vector<Job*>& jobs_;
    const ReplySettings settings_;
    const std::vector<std::size_t> starts_;
    const std::size_t runs_;
    void* const transaction_;
    const bool travels_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable done_;  // a run is made
    std::condition_variable room_;  // a run is written, or the answer stops
    std::size_t next_ = 0;          // the next run to take
    std::size_t written_ = 0;       // the runs written
    bool stop_ = false;
};

// A long answer leaves in sends of a few fragments each.  With the
// system's default send buffer a socket takes about three of them before
// the writer waits, and a waiting writer is woken only once the reader has
// taken nearly all: the two then take turns, each idle while the other
// works.  The reply's send buffer is raised for a long answer (never
// lowered), so that the records made keep going out while the reader
// decodes those before.
constexpr int kLongAnswerSendBuffer = 1 << 20;

// The size to ask for: kLongAnswerSendBuffer within the system's most
// (net.core.wmem_max), which a request above it is cut to.
int send_buffer_to_ask() {
    static const int asked = [] {
        long most = kLongAnswerSendBuffer;
        if (std::FILE* f = std::fopen("/proc/sys/net/core/wmem_max", "re")) {
            long value = 0;
            if (std::fscanf(f, "%ld", &value) == 1 && value > 0) most = std::min(most, value);
            std::fclose(f);
        }
        return static_cast<int>(most);
    }();
    return asked;
}

void raise_send_buffer(QwStream& reply) {
    const int fd = reply.get_fd();
    if (fd < 0) return;
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0) return;  // not a socket
    // The system reports twice the size asked for (its own bookkeeping).
    const int wanted = send_buffer_to_ask();
    if (current >= 2 * wanted) return;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) != 0)
        dprintfx(D_FULLDEBUG, "qwq: cannot raise the send buffer of the answer: %s\n", std::strerror(errno));
}

unsigned processors_of_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

}  // namespace

WholeQueueThreads whole_queue_threads() {
    static const unsigned helpers = [] {
        const unsigned cores = processors_of_process();
        return cores > 1 ? std::min(4u, cores - 1) : 0u;
    }();
    WholeQueueThreads how;
    how.helpers = helpers;
    how.least_runs = 4;
    how.jobs_per_run = 256;
    how.first_run_jobs = 32;
    return how;
}

int send_whole_queue(QwStream& reply, std::vector<Job*>& jobs, const WholeQueueThreads& how) {
    const std::size_t per_run = std::max<std::size_t>(1, how.jobs_per_run);
    const ReplySettings settings(reply);
    const std::size_t runs = (jobs.size() + per_run - 1) / per_run;
    if (runs >= std::max<std::size_t>(2, how.least_runs)) raise_send_buffer(reply);
    int ok;
    if (how.helpers < 2 || runs < std::max<std::size_t>(2, how.least_runs)) {
        const AnswerThreadState state(Thread::current()->transaction(), context_list_detail::auxiliary_travels());
        ok = send_serial(reply, jobs, settings, per_run);
    } else {
        ParallelAnswer answer(reply, jobs, settings, per_run, how.first_run_jobs, how.helpers);
        ok = answer.send();
    }
    jobs.clear();
    return ok;
}
