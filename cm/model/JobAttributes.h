// Named values the central manager sets on a job while its steps move: the
// machine each running step was started on ("machine." and the step name)
// and the exit value of each finished step (the step name).  A step's
// dependency reads them by name when it is evaluated against its job.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "util/QwString.h"

class Element;
class cmJob;

class JobAttributes {
public:
    JobAttributes() = default;
    JobAttributes(const JobAttributes&) = delete;
    JobAttributes& operator=(const JobAttributes&) = delete;

    // Sets (or replaces) the named value.
    void set_int(const char* name, int32_t value);
    void set_text(const char* name, const string& value);
    // A new element holding the named value (the caller deallocates it);
    // null when the job has no such value.
    Element* fetch(const char* name);
    int count();

    // When the job falls due in the inactive queue (set when it is put
    // there: cmJob::inactive_sec reads it).
    int32_t inactive_sec = 0;
    int32_t inactive_usec = 0;

private:
    struct Value {
        bool is_text = false;
        int32_t number = 0;
        std::string text;
    };
    std::mutex lock_;  // a leaf lock: nothing else is taken under it
    std::map<std::string, Value> values_;
};

// Sets a job attribute: a text when text is not null, else the integer.
void set_job_attribute(cmJob* job, const char* name, const string* text, int32_t value);
