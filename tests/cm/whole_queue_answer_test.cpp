// The whole-queue answer of the job query made by helper threads: the same
// bytes as when the connection's thread makes it alone (with the
// transaction's field list and peer as every thread sees them), the jobs'
// references all given back when the reader goes away part way, and
// answers made while the queue changes beside them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/Machine.h"
#include "model/StepVars.h"
#include "record/Specification.h"
#include "records_fixture.h"
#include "requests/WholeQueueAnswer.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "thread/Thread.h"
#include "trans/TransAction.h"
#include "../support/TestRecordEnv.h"

namespace {

// The reply's end: keeps what is written, and refuses every write once
// limit bytes have gone (a reader that closed its end).
class ReplyBytes : public XdrIo {
public:
    explicit ReplyBytes(std::size_t limit = SIZE_MAX) : limit_(limit) {}
    int put_bytes(const void* src, std::size_t n) override {
        if (bytes.size() + n > limit_) return 0;
        const uint8_t* b = static_cast<const uint8_t*>(src);
        bytes.insert(bytes.end(), b, b + n);
        return 1;
    }
    int get_bytes(void*, std::size_t) override { return 0; }
    int has_remaining(std::uint64_t) override { return 0; }
    std::vector<uint8_t> bytes;

private:
    std::size_t limit_;
};

// A job query's transaction as the answer's threads see it: its peer and
// the fields it asked for.
class QueryTransaction : public InboundTransAction {
public:
    QueryTransaction(QwStream& stream, Machine* peer, const std::vector<int>& fields)
        : InboundTransAction(stream, peer) {
        for (int f : fields) fields_.insert(f);
    }
    void do_command() override {}
    Vector<int>* specificationVector() override { return fields_.size() > 0 ? &fields_ : nullptr; }

private:
    Vector<int> fields_{0, 8};
};

// Sends the answer for jobs (a reference of the answer's own taken on
// each) as the calling thread serving transaction t; the answer's result.
int answer(std::vector<Job*> jobs, QwStream& reply, TransAction* t, const WholeQueueThreads& how) {
    for (Job* j : jobs) j->get_ref("snapshot_jobs");
    Thread* self = Thread::current();
    void* previous = self->transaction();
    self->set_transaction(t);
    const int ok = send_whole_queue(reply, jobs, how);
    self->set_transaction(previous);
    return ok;
}

WholeQueueThreads serial() {
    WholeQueueThreads how;
    how.helpers = 0;
    return how;
}

WholeQueueThreads threaded(unsigned helpers, std::size_t per_run, std::size_t first_run = 0) {
    WholeQueueThreads how;
    how.helpers = helpers;
    how.least_runs = 1;
    how.jobs_per_run = per_run;
    how.first_run_jobs = first_run;
    return how;
}

// The daemon's own run lengths with the given helpers.
WholeQueueThreads daemons_own(unsigned helpers) {
    WholeQueueThreads how = whole_queue_threads();
    how.helpers = helpers;
    how.least_runs = 1;
    return how;
}

// A reply stream as the job query sets it up.
struct Reply {
    explicit Reply(std::size_t limit = SIZE_MAX) : io(limit) {
        stream.xdrs()->x_io = &io;
        stream.encode();
        stream.set_route_flag(0x3100001f);
    }
    ~Reply() { stream.xdrs()->x_io = nullptr; }
    ReplyBytes io;
    QwStream stream;
};

class WholeQueueAnswer : public RecordsTest {
protected:
    void TearDown() override {
        for (Job* j : free_jobs_) j->rel_ref("test");
        free_jobs_.clear();
        for (Machine* m : peers_) m->rel_ref("test");
        peers_.clear();
        RecordsTest::TearDown();
    }

    // Jobs of varied shapes: one to four steps, idle, held by the user or
    // the system, running since a dispatch time, bound to a reservation,
    // with messages, with two node requests.
    std::vector<Job*> varied_queue(int count) {
        std::vector<Job*> jobs;
        for (int j = 0; j < count; ++j) {
            const std::string name = "wq" + std::to_string(j);
            cmJob* job = make_job(name, j % 3 ? "alice" : "bob", 1700000000 + j);
            const int steps = 1 + j % 4;
            for (int k = 0; k < steps; ++k) {
                const std::vector<int> nodes = (j + k) % 5 == 0 ? std::vector<int>{2, 1} : std::vector<int>{1};
                cmStep* s = make_step(job, name + "." + std::to_string(k), "small", "g1", nodes);
                switch ((j + k) % 6) {
                case 0: s->state = Step::IDLE; break;
                case 1:
                    s->state = Step::HOLD;
                    s->stepVars()->hold = (j % 2) ? StepVars::USER_HOLD : StepVars::SYSTEM_HOLD;
                    break;
                case 2:
                    s->state = Step::RUNNING;
                    s->dispatch_time = 1700000100 + j;
                    break;
                case 3:
                    s->state = Step::IDLE;
                    s->extras().reservation_id = string(("res." + std::to_string(j % 7)).c_str());
                    break;
                case 4:
                    s->state = Step::DEFERRED;
                    s->messages(string(("waiting on " + std::to_string(j)).c_str()));
                    break;
                default: s->state = Step::PENDING; break;
                }
            }
            jobs.push_back(job);
        }
        return jobs;
    }

    Machine* peer(const char* name, int version) {
        Machine* m = Machine::get_machine(name);
        EXPECT_NE(m, nullptr);
        m->setLastKnownVersion(version);
        peers_.push_back(m);
        return m;
    }

    // A job of one idle step outside the job index, held by the test.
    Job* free_job(int n) {
        cmJob* job = new cmJob(&record_env());
        job->get_ref("test");
        job->name(string(("fq" + std::to_string(n)).c_str()));
        job->owner = string("alice");
        job->scheddHost = string("schedd.example");
        cmStep* s = new cmStep;
        s->setId(string(("fq" + std::to_string(n) + ".0").c_str()));
        s->stepVars()->jobClass = string("small");
        s->state = Step::IDLE;
        job->addStep(s);
        return job;
    }

    std::vector<Machine*> peers_;
    std::vector<Job*> free_jobs_;
};

TEST_F(WholeQueueAnswer, HelpersSendTheSerialAnswersBytes) {
    const std::vector<Job*> jobs = varied_queue(700);
    struct Case {
        const char* what;
        const char* peer;  // null: no peer
        int version;
        std::vector<int> fields;
    };
    const std::vector<Case> cases = {
        {"every field, no peer", nullptr, 0, {}},
        {"every field, a current peer", "wq-new.example", 200, {}},
        {"every field, a peer of before the auxiliary flag", "wq-old.example", 90, {}},
        {"a field list", "wq-new.example", 200, {QW_JobName, QW_JobSteps, QW_StepName, QW_StepState}},
    };
    std::vector<std::vector<uint8_t>> serial_bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QwStream request;
        QueryTransaction t(request, c.peer ? peer(c.peer, c.version) : nullptr, c.fields);
        Reply alone;
        ASSERT_EQ(answer(jobs, alone.stream, &t, serial()), 1);
        ASSERT_GT(alone.io.bytes.size(), 700u * 50u);
        // With every field a run of the whole queue outgrows its buffer's
        // first room (128 KiB) more than once.
        if (c.fields.empty()) {
            EXPECT_GT(alone.io.bytes.size(), 256u * 1024u);
        }
        serial_bytes.push_back(alone.io.bytes);
        // Runs smaller than the queue's jobs of one shape, more runs than
        // the helpers keep ready, the daemon's own run length, and runs
        // that grow from a short first one (up to a length they reach
        // exactly or not, or never within the queue), the daemon's own
        // among them.
        for (const WholeQueueThreads& how :
             {threaded(2, 1), threaded(3, 7), threaded(4, 256), threaded(4, 10000), threaded(2, 64, 1),
              threaded(3, 100, 3), threaded(4, 10000, 5), daemons_own(4)}) {
            Reply helped;
            ASSERT_EQ(answer(jobs, helped.stream, &t, how), 1);
            EXPECT_TRUE(helped.io.bytes == alone.io.bytes)
                << how.helpers << " helpers, runs of " << how.jobs_per_run << " from " << how.first_run_jobs << ": "
                << helped.io.bytes.size() << " bytes against " << alone.io.bytes.size();
        }
    }
    // Each case's thread state shows in the bytes: a helper that did not
    // take it over would have sent another case's answer.
    EXPECT_TRUE(serial_bytes[1] == serial_bytes[0]);
    EXPECT_FALSE(serial_bytes[2] == serial_bytes[1]);
    EXPECT_LT(serial_bytes[3].size(), serial_bytes[1].size() / 3);
    // No answer made a block on a step that had none: the idle, held,
    // running and pending steps without a reservation or messages.
    int bare = 0;
    for (Job* j : jobs) {
        UiLink<JobStep>* c = nullptr;
        while (JobStep* js = j->steps().list().next(c)) {
            Step* s = static_cast<Step*>(js);
            if (s->extrasView().reservation_id.length() > 0 || !s->getMessages().empty()) continue;
            ++bare;
            EXPECT_EQ(s->extrasMade(), nullptr) << s->id().chars();
            EXPECT_EQ(s->startTextsMade(), nullptr) << s->id().chars();
        }
    }
    EXPECT_GT(bare, 700);
}

namespace {
// A job of a kind of its own answers plain_field for itself: its fields
// travel through fetch, each as an element made for it.
class FetchedJob : public cmJob {
public:
    FetchedJob() : cmJob(&record_env()) {}
};
}  // namespace

// A central manager's job writes its fields straight from its members: the
// bytes are those its fields fetched one by one make, with every field or
// a field list (its job name kept apart, texts longer than fit inline).
TEST_F(WholeQueueAnswer, JobFieldsFromTheirMembersAreTheBytesOfTheFetchedFields) {
    struct Case {
        const char* what;
        std::vector<int> fields;
        const char* job_name;  // null: none given
    };
    const std::vector<Case> cases = {
        {"every field, no job name", {}, nullptr},
        {"every field, a long job name", {}, "nightly-build-of-the-long-named-project"},
        {"a field list", {QW_JobName, QW_JobOwner, QW_JobQueueDate, QW_JobJobName, QW_JobSteps, QW_StepName}, "short"},
        {"a field list of the steps' alone", {QW_JobSteps, QW_StepName, QW_StepState}, "short"},
    };
    const auto described = [&](cmJob* job, const char* job_name) {
        job->get_ref("test");
        free_jobs_.push_back(job);
        job->name(string("fields.example.org.1234567"));
        job->number = 1234567;
        job->queueDate = 1700000321;
        job->scheddHost = string("schedd-of-a-long-host-name.example.org");
        job->submitHost = string("submit.example");
        job->owner = string("alice");
        job->jobType = 1;
        if (job_name) job->jobName = job_name;
        cmStep* s = new cmStep;
        s->setId(string("fields.example.org.1234567.0"));
        s->stepVars()->jobClass = string("small");
        s->state = Step::HOLD;
        job->addStep(s);
        return job;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job* plain = described(new cmJob(&record_env()), c.job_name);
        Job* fetched = described(new FetchedJob, c.job_name);
        QwStream request;
        QueryTransaction t(request, nullptr, c.fields);
        Reply from_members, from_fetch;
        ASSERT_EQ(answer({plain}, from_members.stream, &t, serial()), 1);
        ASSERT_EQ(answer({fetched}, from_fetch.stream, &t, serial()), 1);
        EXPECT_GT(from_members.io.bytes.size(), 40u);
        EXPECT_TRUE(from_members.io.bytes == from_fetch.io.bytes)
            << from_members.io.bytes.size() << " bytes against " << from_fetch.io.bytes.size();
    }
}

TEST_F(WholeQueueAnswer, AReaderGoneStopsTheAnswerAndEveryJobIsLetGo) {
    std::vector<Job*> jobs;
    for (int n = 0; n < 400; ++n) free_jobs_.push_back(free_job(n));
    jobs = free_jobs_;
    QwStream request;
    QueryTransaction t(request, nullptr, {});
    Reply whole;
    ASSERT_EQ(answer(jobs, whole.stream, &t, serial()), 1);
    const std::size_t total = whole.io.bytes.size();
    for (const WholeQueueThreads& how : {serial(), threaded(3, 5), threaded(4, 64), threaded(3, 64, 1)}) {
        for (std::size_t limit : {std::size_t{0}, total / 3, total - 1}) {
            SCOPED_TRACE(std::to_string(how.helpers) + " helpers, the reader gone after " + std::to_string(limit));
            Reply cut(limit);
            LogCapture log(D_ALWAYS);
            EXPECT_EQ(answer(jobs, cut.stream, &t, how), 0);
            EXPECT_LE(cut.io.bytes.size(), limit);
            // What went is the answer's beginning.
            EXPECT_TRUE(std::equal(cut.io.bytes.begin(), cut.io.bytes.end(), whole.io.bytes.begin()));
            EXPECT_EQ(log.count("Cannot send job "), 1);
            // The answer's references all given back: the test's are the last.
            for (Job* j : jobs) ASSERT_EQ(j->display_ref(), 1) << j->name().chars();
        }
    }
}

namespace {

// What a socket's send buffer reads once the answer has asked for 1 MiB:
// twice what was asked, within the system's most (net.core.wmem_max).
int raised_send_buffer() {
    long most = 1 << 20;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/wmem_max", "r")) {
        long value = 0;
        if (std::fscanf(f, "%ld", &value) == 1 && value > 0) most = std::min(most, value);
        std::fclose(f);
    }
    return static_cast<int>(2 * most);
}

}  // namespace

// A long answer on a socket raises the socket's send buffer, so that its
// records keep going out while the reader works on those before; a short
// one leaves the system's.  Either way the reader gets the whole answer.
TEST_F(WholeQueueAnswer, ALongAnswerRaisesTheSendBufferOfItsSocket) {
    for (int n = 0; n < 1100; ++n) free_jobs_.push_back(free_job(n));
    QwStream request;
    QueryTransaction t(request, nullptr, {});
    Reply in_memory;
    ASSERT_EQ(answer(free_jobs_, in_memory.stream, &t, serial()), 1);
    struct Case {
        const char* what;
        std::size_t jobs;
        unsigned helpers;
        bool raised;
    };
    // The daemon's runs of 256 jobs: four runs make a long answer.
    const std::vector<Case> cases = {
        {"long, made by helpers", 1100, 4, true},
        {"long, made alone", 1100, 0, true},
        {"short", 700, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int before = 0;
        socklen_t length = sizeof before;
        ASSERT_EQ(::getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &before, &length), 0);
        ASSERT_LT(before, 2 << 20);
        std::size_t received = 0;
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t r; (r = ::read(sv[1], buf, sizeof buf)) > 0;) received += static_cast<std::size_t>(r);
        });
        int after = 0;
        {
            QwStream reply(new FileDesc(sv[0]));
            reply.encode();
            reply.set_route_flag(0x3100001f);
            WholeQueueThreads how = whole_queue_threads();
            how.helpers = c.helpers;
            EXPECT_EQ(answer(std::vector<Job*>(free_jobs_.begin(), free_jobs_.begin() + c.jobs), reply, &t, how), 1);
            EXPECT_EQ(reply.endofrecord(1), 1);
            length = sizeof after;
            ASSERT_EQ(::getsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &after, &length), 0);
        }  // the reply's end closed
        reader.join();
        ::close(sv[1]);
        if (c.raised)
            EXPECT_GE(after, raised_send_buffer());
        else
            EXPECT_EQ(after, before);
        // The fragments' headers (one a fragment of at most 8 KiB) aside,
        // the bytes of the answer made in memory.
        if (c.jobs == free_jobs_.size()) {
            const std::size_t payload = in_memory.io.bytes.size();
            EXPECT_GE(received, payload + 4 * ((payload + 8191) / 8192));
            EXPECT_LE(received, payload + 4 * ((payload + 8191) / 8192) + 4);
        }
    }
}

// Answers on several threads (each with helpers) while the queue changes:
// steps change state under their locks, jobs are added, and jobs leave
// while answers still hold them (the answer's reference is then the last).
// Run under the thread checker, nothing may race.
TEST_F(WholeQueueAnswer, AnswersWhileTheQueueChanges) {
    std::mutex queue_lock;
    std::vector<Job*> queue;
    int made = 0;
    for (; made < 300; ++made) queue.push_back(free_job(made));
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    auto query = [&] {
        QwStream request;
        QueryTransaction t(request, nullptr, {});
        while (!done.load()) {
            std::vector<Job*> snapshot;
            {
                std::lock_guard<std::mutex> l(queue_lock);
                snapshot = queue;
                for (Job* j : snapshot) j->get_ref("snapshot_jobs");
            }
            Reply reply;
            Thread* self = Thread::current();
            self->set_transaction(&t);
            EXPECT_EQ(send_whole_queue(reply.stream, snapshot, threaded(3, 16)), 1);
            self->set_transaction(nullptr);
            EXPECT_GT(reply.io.bytes.size(), 0u);
            answers.fetch_add(1);
        }
    };
    std::vector<std::thread> queries;
    for (int i = 0; i < 2; ++i) queries.emplace_back(query);
    // At least 200 rounds of changes, and on until ten answers have been
    // made beside them (a bound far beyond what they take).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int round = 0; round < 200 || (answers.load() < 10 && std::chrono::steady_clock::now() < give_up);
         ++round) {
        std::vector<Job*> leaving;
        {
            std::lock_guard<std::mutex> l(queue_lock);
            for (std::size_t i = round % 3; i < queue.size(); i += 7) {
                UiList<JobStep>::cursor_t cur = nullptr;
                Step* s = static_cast<Step*>(queue[i]->steps().list().next(cur));
                s->contextLock();
                s->state = s->state == Step::IDLE ? Step::RUNNING : Step::IDLE;
                s->contextUnLock();
            }
            for (int k = 0; k < 5; ++k) {
                leaving.push_back(queue.front());
                queue.erase(queue.begin());
                queue.push_back(free_job(made++));
            }
        }
        for (Job* j : leaving) j->rel_ref("test");
    }
    done.store(true);
    for (std::thread& t : queries) t.join();
    EXPECT_GE(answers.load(), 10);
    for (Job* j : queue) j->rel_ref("test");
}

}  // namespace
