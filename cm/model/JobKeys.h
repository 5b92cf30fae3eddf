// Job keys: small integers 1 .. 65519 that the central manager gives a job
// step each time it dispatches it.  A key is free, held once, or held by
// several steps (only keys carried in by re-sent steps can be held twice);
// a key held several times becomes free when its last holder gives it back.
#pragma once

#include <cstdint>

#include "thread/Semaphore.h"
#include "util/BitArray.h"
#include "util/UiList.h"

class cmStep;

class JobKeys {
public:
    // The range of keys.
    static constexpr int32_t FIRST_KEY = 1;
    static constexpr int32_t LAST_KEY = 65519;
    // The step field value for "no key".
    static constexpr int32_t NO_KEY = -1;
    // What create() answers when every key is held.
    static constexpr int32_t KEYS_EXHAUSTED = -1;

    // One further holder of a key held more than once.  Every record of one
    // key carries the same count: the number of steps holding it.
    struct DuplicateKey {
        int32_t key;
        cmStep* step;  // not reference-counted
        int32_t count;
    };

    // The clock read for the first key (seconds); replaceable for tests.
    using ClockFn = long (*)();

    JobKeys();
    ~JobKeys();
    JobKeys(const JobKeys&) = delete;
    JobKeys& operator=(const JobKeys&) = delete;

    // Issues a free key, in ascending order from the last one, wrapping from
    // 65519 to 1 and skipping held keys; the first key after a start is
    // spread by the clock.  Answers KEYS_EXHAUSTED (after a D_ALWAYS line)
    // when every key is held.
    int32_t create();
    // Marks a key that a step already carries as held (a second holder is
    // counted).  A step without a key is ignored; a key outside 1 .. 65519
    // is refused with a D_ALWAYS line and changes nothing.  Answers 1 when
    // the key was recorded, 0 otherwise.
    int record(cmStep* step, int32_t key, const char* step_id);
    // Gives back the key a step carries; the key becomes free when no other
    // step holds it.  Keys outside the range are ignored.
    void release(cmStep* step, int32_t key, const char* step_id);

    // Inspection (takes the lock).
    bool held(int32_t key);
    int32_t last_key();
    // Number of duplicate records of key; count_of gives their common count
    // (0 when there are none).
    int duplicate_records(int32_t key);
    int32_t duplicate_count(int32_t key);

    static void set_clock(ClockFn clock);

private:
    static bool in_range(int32_t key) { return key >= FIRST_KEY && key <= LAST_KEY; }

    // Members of the allocator, in the order the process object lists them.
    UiList<DuplicateKey> duplicate_keys_;
    BitVector job_keys_;
    int32_t last_job_key_;
    Semaphore lock_;
    int32_t held_count_;
};
