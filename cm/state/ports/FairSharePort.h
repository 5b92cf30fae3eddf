// Fair share as the state and the records reach it: the used shares of a
// user's or group's record (the records read them through FairShareUsage),
// a machine's processors added to the cluster's total, every record
// brought up to date, and the table written to or read back from the
// fair-share save file.  The fair-share table of fairshare/ implements it;
// whoever makes the state (the process object, the replay) makes a table
// and installs it (cmState::install_fair_share).  With none installed no
// step has used shares and no machine's processors are counted.
#pragma once

#include "model/RecordEnv.h"
#include "util/QwString.h"

class FairSharePort : public FairShareUsage {
public:
    // Adds n processors of the named machine to the cluster's total and
    // recomputes the processor seconds of one share; caller names the
    // operation in the log lines (null: the table's own name for it).
    virtual void add_processors(int n, const string& machine_name, const char* caller) = 0;
    // Brings every record up to the current time; label names the caller
    // in the log lines.
    virtual void update_ALL(const char* label) = 0;
    // Writes the table to the save file at path: a new file beside it,
    // written, flushed to disk and renamed over it, so a crash leaves the
    // old file or the new one whole.  0 on success, else an errno value.
    virtual int save_to_path(const char* path, const char* label) = 0;
    // Reads the save file at path into the table (the table's records are
    // replaced by the file's).  0 when it was read; -1 when there is no
    // file; -2 when the file is damaged (logged, the table left alone).
    virtual int restore_from_path(const char* path, const char* label) = 0;
};
