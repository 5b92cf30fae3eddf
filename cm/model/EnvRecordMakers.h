// Record makers that make their records in one records' environment (a
// central manager state's, cmState::record_makers()).
#pragma once

#include "model/RecordMakers.h"

class RecordEnv;

class EnvRecordMakers : public RecordMakers {
public:
    // The environment the records are made in.
    virtual RecordEnv& env() const = 0;
    // The environment's machine index (RecordEnv::machines).
    MachineIndex* machine_index() override;
};

// The environment of the record makers the calling thread uses (the bound
// ones, else the installed ones); null when those make records in none.
RecordEnv* record_makers_env();
