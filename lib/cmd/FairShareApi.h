// What the fair-share command qwfs sends the central manager: the
// fair-share query (154) and the fair-share order (155).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The fair-share standing the central manager answers.
struct FairShareListing {
    int32_t current_time = 0;
    int32_t total_shares = 0;
    int32_t interval_hours = 0;
    struct Entry {
        std::string name;
        int32_t type = 0;  // 0 user, any other value group
        int32_t allocated = 0;
        int32_t used = 0;
        int32_t used_vx = 0;
    };
    std::vector<Entry> entries;
};

// Sends the query (flags: QUERY_ALL, or QUERY_USER and QUERY_GROUP with
// the lists) to the central manager.  Answers 0 with the listing filled; a
// negative code of the central manager (-39 not the backfill scheduler,
// -40 fair share off, -41 not an administrator); or -1 when no answer
// came.
int qw_fair_share_query(int32_t flags, const std::vector<std::string>& users, const std::vector<std::string>& groups,
                        FairShareListing& out);

// Sends the fair-share order (operation 1 save into savedir, 0 restore
// from savedfile or, without one, reset).  Answers the central manager's
// code (0 done, negative refused), or -6 when no answer came.  For a save
// the file's path is made in savedir and returned in saved_path.
int qw_fair_share_order(int32_t operation, const char* savedir, const char* savedfile, std::string& saved_path);
