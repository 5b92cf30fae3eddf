// qwacctmrg's side of the history transfer: the history file of a
// machine's scheduling daemon is asked for (HISTORY_TRANSFER_COMMAND) and
// appended to the merged file, globalhist.YYYYMMDDHHmm (or
// reservation_globalhist.YYYYMMDDHHmm) in the output directory.
//
// The exchange (docs/accounting.md):
//   request  code 170, int kind (0 jobs, 1 reservations), end of record
//   answer   int status: 1, then int64 size and the file's first size bytes
//            (whole records) as texts of at most 256 KB; -3 the file is
//            empty, -4 there is none, -6 the requester may not ask;
//            end of record
//   receipt  int 1 once the bytes are in the merged file and synced (the
//            daemon then takes them out of its file), 0 when they could not
//            be kept (the daemon keeps them); end of record
//   done     (after a receipt 1) int 1 once the daemon has taken them out of
//            its file, 0 when it could not; end of record
// A transfer cut short leaves the daemon's file as it was.
#pragma once

#include <cstdint>
#include <string>

#include "util/QwString.h"

constexpr int32_t HISTORY_TRANSFER_COMMAND = 170;
constexpr int32_t HISTORY_CHUNK_BYTES = 256 * 1024;
// The kinds a history transfer request names: the job history and the
// reservation history, taken whole by an administrator's merge; and the
// requester's own job records, read and not taken, for any local user on
// the daemon's Unix socket (the kernel names the user).
constexpr int32_t HISTORY_KIND_JOBS = 0;
constexpr int32_t HISTORY_KIND_RESERVATIONS = 1;
constexpr int32_t HISTORY_KIND_OWN_JOBS = 2;
// The most of a user's own records a reader takes.
constexpr int64_t HISTORY_OWN_MOST_BYTES = int64_t(1) << 30;

// Asks this machine's scheduling daemon for the records of the calling
// user's own ended jobs; true with text holding them (whole lines, maybe
// none), false with reason set.
bool fetch_own_history(std::string& text, std::string& reason);

class AcctMrgCommand {
public:
    // Reads the configuration; the output directory is GLOBAL_HISTORY's.
    AcctMrgCommand(const string& program, bool reservation);

    // 0 when the configuration allows the command; -1 no configuration,
    // -2 no QWRT_ADMIN, -3 the user is no administrator.
    int verifyConfig();
    // The merged file's name from the directory and the kind of history.
    void buildFileName();
    // Asks the daemon (1: the scheduling daemon) of machine for its history
    // and appends it to the merged file; status tells how it went (1 done,
    // 0 no connection, -1 the request failed, -2 not enough room, -3 an
    // empty file, -4 no file, -5 a receiving error, -6 not permitted).
    int sendTransaction(int daemon, const string& machine);

    string directory;
    int status = 0;
    uint64_t bytes = 0;
    string file_name;

private:
    string program_;
    bool reservation_;
};
