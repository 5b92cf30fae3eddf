// Performance records.
//
// PerfData is the base of a daemon's performance answer; it has no fields
// of its own: its encode writes nothing and succeeds, it fetches and
// inserts nothing by number.
//
// StartdPerfData is the node daemon's answer to a performance query: the
// six job counters by status code (1, 11, 13, 15, 12, 5), the transaction
// counts of kinds 0, 1, 4, 5, 2 and 3 summed over the node's machine
// records (TransActionCounter), and the steps the node holds now (running,
// starting, suspended, and those with a starter).  It travels as one
// record by the numbers of record/spec/RequestSpecs.h.
#pragma once

#include <cstdint>

#include "model/TransActionCounter.h"
#include "record/Context.h"
#include "record/FieldTable.h"

constexpr QW_Type QW_PERF_DATA = static_cast<QW_Type>(86);

class PerfData : public Context {
public:
    PerfData() = default;
    ~PerfData() override;

    const char* type_name() const override { return "PerfData"; }
    int encode(QwStream& stream) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(QW_Specification spec, Element* value) override;
};

class StartdPerfData : public FieldRecord<StartdPerfData, PerfData> {
public:
    // The status codes of the job counters, in field order.
    static constexpr int32_t kJobStates[6] = {1, 11, 13, 15, 12, 5};

    StartdPerfData() = default;

    QW_Type sub_type() const override { return QW_PERF_DATA; }
    const char* type_name() const override { return "StartdPerfData"; }
    static const FieldTable<StartdPerfData>& fields();
    int encode(QwStream& stream) override;

    // The job counter of status code state (one of kJobStates); null for
    // another code.
    int32_t* jobCounter(int32_t state);
    // Stores the six counts of counter: kinds 0, 1, 4, 5, 2, 3.
    void setTransactionCounts(const TransActionCounter& counter);
    // The stored count of kind; 0 for another kind.
    int32_t transactionCount(TransActionCounter::countType kind) const;

    int32_t jobs_status1 = 0;
    int32_t jobs_status11 = 0;
    int32_t jobs_status13 = 0;
    int32_t jobs_status15 = 0;
    int32_t jobs_status12 = 0;
    int32_t jobs_status5 = 0;
    int32_t connections = 0;
    int32_t failed_connections = 0;
    int32_t outbound_transactions = 0;
    int32_t failed_outbound_transactions = 0;
    int32_t inbound_transactions = 0;
    int32_t failed_inbound_transactions = 0;
    int32_t steps_running = 0;
    int32_t steps_starting = 0;
    int32_t steps_suspended = 0;
    int32_t steps_with_starter = 0;
};
