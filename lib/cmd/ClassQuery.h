// The class query (119) of the class command: the central manager answers,
// per class that a reporting machine accepts, the sums of its free and
// maximum slots and the bits of the limits that cut them down; the limits
// of each class come from its class stanza in this machine's configuration
// (the "default" class stanza when it has none).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/QwApi.h"

class QwStream;

// The constraint bits of a class.
enum : int32_t {
    QW_CLASS_FREE_BY_MAX_STARTERS = 0x1,
    QW_CLASS_MAX_BY_MAX_STARTERS = 0x2,
    QW_CLASS_FREE_BY_MAXJOBS = 0x4,
};

// One user's limits within a class.
struct ClassUserLimits {
    std::string user;
    int32_t maxIdle = -1, maxQueued = -1, maxJobs = -1, maxTotalTasks = -1;
};

// One consumable resource a class's tasks or nodes are meant to ask for.
struct ClassResource {
    std::string name;
    int64_t amount = 0;
};

// A hard and a soft limit; -1 none.
struct ClassLimit {
    int64_t hard = -1, soft = -1;
};

struct ClassSummary {
    std::string name;
    int32_t freeSlots = 0, maximumSlots = 0, constraints = 0;
    // The class stanza's values; the limits it cannot configure stay
    // undefined (-1).
    int32_t priority = 0, maxJobs = -1, maxTotalTasks = -1, maxProcessors = -1, maxProtoInstances = -1, nice = 0;
    int64_t wallClockHard = -1, wallClockSoft = -1;
    ClassLimit ckptTime, jobCpu, cpu, data, as, nproc, memlock, locks, nofile, core, file, stack, rss;
    std::vector<std::string> admin, includeUsers, excludeUsers, includeGroups, excludeGroups;
    std::vector<ClassResource> resources, nodeResources;
    std::string comment, ckptDir;
    // The class's PREEMPT_CLASS and START_CLASS rules as the configuration
    // writes them; empty when it has none.
    std::string preemptClass, startClass;
    std::vector<ClassUserLimits> users;
};

struct PreemptClassRule;
struct StartClassRule;
// A parsed rule written back in the configuration's form:
// "ALL:SU { a b } ENOUGH:VC { c }" and "a(2) allclasses(4) !b".
std::string preempt_rule_text(const PreemptClassRule& rule);
std::string start_rule_text(const StartClassRule& rule);

// Reads the reply of a class query: the class names, the maximum slots,
// the free slots and the constraint bits (each a counted list), then the
// closing integer, which goes to admin.  The four lists must be of one
// length.  1 read; 0 for a reply that broke off or does not hold together
// (classes then holds nothing of it).
int read_class_reply(QwStream& s, std::vector<ClassSummary>& classes, int& admin);

class QwQueryClasses : public QwQuery {
public:
    QwQueryClasses();
    // Asks the central manager on host (null: the configured one) and
    // appends the classes to classes, each with its stanza's limits.
    // Answers QW_API_OK or an error code (classes then unchanged).
    int getClasses(const char* host, std::vector<ClassSummary>& classes);
};
