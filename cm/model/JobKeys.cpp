/*
 * Hands out job keys from a bit set and tracks keys that several steps hold at once. create picks
 * a free key, record marks one a step already has, and release undoes either. The first holder of
 * a key is only a bit; each further one adds a record to a list. One lock guards the bits, their
 * count, the last key and the list.
 */
#include "model/JobKeys.h"
#include "model/CmClock.h"

#include <ctime>

#include "log/Debug.h"
#include "thread/LockTrace.h"

namespace {

const char* const kLockName = "job key lock";
const char* const kCreate = "int cm::createJobKey()";
const char* const kRecord = "void cm::recordJobKey(cmStep*)";
const char* const kRelease = "void cm::getJobKey(cmStep*)";

long system_clock() { return static_cast<long>(cmclock::now()); }

JobKeys::ClockFn g_clock = system_clock;

// Takes the job key lock for the life of the object, with the lock traces.
class KeyHold {
public:
    KeyHold(Semaphore& lock, const char* who) : lock_(lock), who_(who) { write_lock(lock_, who_, kLockName); }
    ~KeyHold() { release_lock(lock_, who_, kLockName); }
    KeyHold(const KeyHold&) = delete;
    KeyHold& operator=(const KeyHold&) = delete;

private:
    Semaphore& lock_;
    const char* who_;
};

}  // namespace

// The clock is shared by every JobKeys object; null brings the system clock back.
void JobKeys::set_clock(ClockFn clock) { g_clock = clock ? clock : system_clock; }

JobKeys::JobKeys() : job_keys_(LAST_KEY, 0), last_job_key_(-1), lock_(1, 0), held_count_(0) {}

JobKeys::~JobKeys() {
    // The records are the allocator's own.
    while (DuplicateKey* d = duplicate_keys_.delete_first()) delete d;
}

int32_t JobKeys::create() {
    KeyHold hold(lock_, kCreate);
    // held_count_ must equal the number of bits set, as the search below ends only if a bit is
    // clear.
    if (held_count_ >= LAST_KEY) {
        dprintfx(D_ALWAYS, "All %d job keys are in use; no job key can be assigned.\n", LAST_KEY);
        return KEYS_EXHAUSTED;
    }
    // -1 means no key was created or recorded yet, so the clock picks the start: 70000 & 0xffef
    // starts the search at 4448. Later searches start after the last key, so a released key is not
    // reused at once.
    int32_t candidate = last_job_key_ == -1 ? static_cast<int32_t>(g_clock() & 0xffef) : last_job_key_ + 1;
    // At least one key is free, so this ends within one turn of the range.
    for (;;) {
        if (!in_range(candidate)) candidate = FIRST_KEY;
        if (!job_keys_.test(candidate - 1)) break;
        ++candidate;
    }
    job_keys_.set(candidate - 1);
    ++held_count_;
    last_job_key_ = candidate;
    return candidate;
}

int JobKeys::record(cmStep* step, int32_t key, const char* step_id) {
    if (key == NO_KEY) return 0;
    if (!in_range(key)) {
        dprintfx(D_ALWAYS, "Job key %d of step %s is outside 1 to %d and is ignored.\n", key,
                 step_id ? step_id : "", LAST_KEY);
        return 0;
    }
    KeyHold hold(lock_, kRecord);
    dprintfx(D_FULLDEBUG, "Job key %d was previously assigned to step %s.\n", key, step_id ? step_id : "");
    if (!job_keys_.test(key - 1)) {
        job_keys_.set(key - 1);
        ++held_count_;
        // The next create continues after this key.
        last_job_key_ = key;
        return 1;
    }
    // The count starts at 2, for the first holder, which has no record, and this step. With
    // records already there, the loop raises them all and copies the result: a third holder leaves
    // two records, both at 3.
    DuplicateKey* rec = new DuplicateKey{key, step, 2};
    UiLink<DuplicateKey>* cur = nullptr;
    while (DuplicateKey* d = duplicate_keys_.next(cur)) {
        if (d->key == key) {
            d->count += 1;
            rec->count = d->count;
        }
    }
    duplicate_keys_.insert_last(rec);
    dprintfx(D_ALWAYS, "Job key %d is assigned to more than one step.\n", key);
    dprintfx(D_FULLDEBUG, "Duplicate count for job key %d is %d.\n", key, rec->count);
    return 1;
}

void JobKeys::release(cmStep* step, int32_t key, const char* step_id) {
    if (key == NO_KEY) return;
    if (!in_range(key)) return;
    KeyHold hold(lock_, kRelease);
    int32_t remaining = 0;
    UiLink<DuplicateKey>* cur = nullptr;
    while (DuplicateKey* d = duplicate_keys_.next(cur)) {
        if (d->key != key) continue;
        // Every record of the key drops by one, whichever step leaves. With holders A, B and C the
        // records of B and C stand at 3; when B leaves, both go to 2 and B's is deleted.
        d->count -= 1;
        remaining = d->count;
        if (d->step == step) {
            duplicate_keys_.delete_next(cur);
            delete d;
        }
    }
    dprintfx(D_FULLDEBUG, "Job key %d is removed from step %s.\n", key, step_id ? step_id : "");
    // 0 means that the last holder left, or that the key had no records because a single step held
    // it.
    if (remaining != 0) {
        dprintfx(D_FULLDEBUG, "Duplicate count for job key %d is reduced to %d.\n", key, remaining);
        return;
    }
    // Releasing a key that is not held leaves the count alone.
    if (job_keys_.test(key - 1)) {
        job_keys_.clear(key - 1);
        --held_count_;
    }
    dprintfx(D_FULLDEBUG, "Job key %d is now available to be reassigned .\n", key);
}

bool JobKeys::held(int32_t key) {
    // Checked first, because key - 1 indexes the bits.
    if (!in_range(key)) return false;
    KeyHold hold(lock_, "bool JobKeys::held(int32_t)");
    return job_keys_.test(key - 1);
}

int32_t JobKeys::last_key() {
    KeyHold hold(lock_, "int32_t JobKeys::last_key()");
    return last_job_key_;
}

int JobKeys::duplicate_records(int32_t key) {
    KeyHold hold(lock_, "int JobKeys::duplicate_records(int32_t)");
    int n = 0;
    UiLink<DuplicateKey>* cur = nullptr;
    while (DuplicateKey* d = duplicate_keys_.next(cur)) n += d->key == key ? 1 : 0;
    return n;
}

int32_t JobKeys::duplicate_count(int32_t key) {
    KeyHold hold(lock_, "int32_t JobKeys::duplicate_count(int32_t)");
    UiLink<DuplicateKey>* cur = nullptr;
    while (DuplicateKey* d = duplicate_keys_.next(cur)) {
        // All records of a key carry the same count, so the first one answers. A key with a single
        // holder gives 0.
        if (d->key == key) return d->count;
    }
    return 0;
}
