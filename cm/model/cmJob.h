// The central manager's job: the library's job plus the counts that decide
// when the job becomes inactive and when it leaves the job index.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>

#include "index/BTreeManager.h"
#include "model/JobAttributes.h"
#include "model/Step.h"
#include "util/LazyPart.h"

class RecordEnv;

class cmJob : public Job {
public:
    // env: the environment of the state the job is made for (never null; a
    // job the library decodes is made by the state's record makers).
    explicit cmJob(RecordEnv* env);
    ~cmJob() override;

    // The environment the job and its steps live in.
    RecordEnv& env() const;

    // Coscheduled steps that are not Completed, Removed or Canceled.
    JobStep* getFirstCoscheduleStep(UiLink<JobStep>*& cursor) override;
    JobStep* getNextCoscheduleStep(UiLink<JobStep>*& cursor) override;

    // A step of the job has been taken in.
    void job_new();
    // A step of the job completed; answers the active-step count left.
    int job_completed();
    // A step of the job was terminated; the last one takes the job out of
    // the job index.
    void job_terminated();
    // The intake keeps the job indexed while it enters the job's steps: a
    // step terminated at its filing does not take the job out before the
    // later steps are in.  The release is a termination of the hold.
    void intake_hold();
    void intake_release() { job_terminated(); }

    // The job's attributes come first, then the library's fields.
    using Job::fetch;
    Element* fetch(const char* name) override;
    // A field fetched by number is the library's member as it stands:
    // encoding writes it straight from the member (a subclass answers for
    // itself).
    bool plain_field(QW_Specification) override { return typeid(*this) == typeid(cmJob); }

    int32_t steps_not_terminated = 0;
    int32_t active_steps = 0;
    int32_t new_job = 0;
    // Values set as the job's steps run and finish (JobAttributes.h), made
    // when the first is set: a queued job has none.  Two threads that set
    // the first at once share one record; it stays until the job goes.
    JobAttributes& attributes() { return lazy_part(attributes_); }
    // The values when one was ever set; null otherwise.
    JobAttributes* attributesMade() const { return lazy_part_made(attributes_); }
    // When the job falls due in the inactive queue (seconds, 0 while it
    // was never put there), kept with the attributes: a queued job has none.
    int32_t inactive_sec() const {
        const JobAttributes* a = attributesMade();
        return a ? a->inactive_sec : 0;
    }

private:
    RecordEnv* env_;
    std::atomic<JobAttributes*> attributes_{nullptr};
};

int job_id_compare(void* job, void* key);
int job_compare(void* a, void* b);

template <>
struct IndexRecordTraits<cmJob> {
    static constexpr bool counted = true;
    static const char* type_name() { return "cmJob"; }
    static constexpr bool creates_missing = false;
    template <class K>
    static cmJob* create(K*) {
        return nullptr;
    }
    static void print(cmJob*) {}
};
