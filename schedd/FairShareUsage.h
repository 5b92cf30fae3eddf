// The scheduling daemon's fair-share usage: the CPU seconds the steps of
// each user and each group used on this daemon's runs, decayed over
// FAIR_SHARE_INTERVAL (model/FairShare.h).  A run's use is charged when
// the run ends, to its job's owner and its step's group; the table goes to
// the central manager every update interval (153) with the use of the
// runs still going added, and the central manager's order (155) resets it
// or replaces it by a restored table.
//
// The table survives a restart: it is kept in "fair_share_usage" in the
// spool directory, written whole (to a new file, flushed to disk and
// renamed over the old one) each time it changes, before the node's report
// of the run's end is answered.  A damaged file is logged and set aside;
// the daemon starts with an empty table.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FairShareHashtable;

class ScheddFairShare {
public:
    struct Entry {
        std::string name;
        int32_t type = 0;  // 0 user, 1 group
        double cpu = 0.0;
        double vxu = 0.0;
        int32_t stamp = 0;
    };
    // A run still going: whom its use so far counts for.
    struct Running {
        std::string owner, group;
        double cpu = 0.0;
    };

    ScheddFairShare() = default;
    // Where the table is kept; loads it.  A missing file is an empty
    // table; a damaged one is logged and ignored.  Answers the records read.
    int open(const std::string& path);

    // Charges cpu seconds to owner and group (either may be empty) at time
    // at, and writes the table.  0 when the file could not be written (the
    // charge is kept in memory).
    int charge(const std::string& owner, const std::string& group, double cpu, int32_t at);
    // The table as the central manager gets it: every record aged to now,
    // with the running steps' use added.  The caller owns it.
    FairShareHashtable* snapshot(const char* name, const std::vector<Running>& running, int32_t now);
    // The central manager's orders: forget everything; take restored as the
    // whole table.  1 when the file was written.
    int reset();
    int restore(FairShareHashtable& restored);

    std::size_t size() const;
    // The record of the key ("USER_x", "GROUP_g"); false when none.
    bool find(const std::string& key, Entry& out) const;

    // The file's text of a table, and a table from a file's text (false
    // for a damaged text).
    static std::string encode(const std::map<std::string, Entry>& table);
    static bool decode(const std::string& text, std::map<std::string, Entry>& table);

private:
    int save_locked();
    void add_locked(const std::string& name, int32_t type, double cpu, int32_t at);

    mutable std::mutex mutex_;
    std::string path_;
    std::map<std::string, Entry> table_;
};
