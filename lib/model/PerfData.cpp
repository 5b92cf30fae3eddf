/*
 * Registers a factory for the performance record type and gives StartdPerfData its field table,
 * encoding and keyed access to its counters. A writer reaches the job counters through the pointer
 * from jobCounter and fills the transaction counts in one go with setTransactionCounts; encode
 * then sends the fields through the table. The PerfData methods are neutral defaults, and its
 * encode must report success for the derived encode to go on. The record holds no lock of its own.
 */
#include "model/PerfData.h"

#include "stream/NetStream.h"

namespace {

Context* make_startd_perf_data() { return new StartdPerfData(); }

// The initializer runs during static initialization, which is what puts the factory in place; the
// constant itself is never read, hence maybe_unused.
[[maybe_unused]] const int perf_data_registered = Context::register_factory(QW_PERF_DATA, &make_startd_perf_data);

}  // namespace

// ---- PerfData ----

PerfData::~PerfData() {}
// Nonzero means success here: a 0 would stop StartdPerfData::encode before it wrote a field.
int PerfData::encode(QwStream&) { return 1; }
Element* PerfData::fetch(QW_Specification) { return nullptr; }
// A value no field takes is freed all the same: the caller gave it away.
int PerfData::insert(QW_Specification, Element* value) {
    if (value) value->deallocate();
    return 0;
}

// ---- StartdPerfData ----

constexpr int32_t StartdPerfData::kJobStates[6];

// The table is built on the first call and shared by every record afterwards. It holds member
// pointers, not values, so a new counter needs an entry here as well as a member to be encoded.
const FieldTable<StartdPerfData>& StartdPerfData::fields() {
    static const FieldTable<StartdPerfData> table{
        field(QW_PerfJobsStatus1, &StartdPerfData::jobs_status1),
        field(QW_PerfJobsStatus11, &StartdPerfData::jobs_status11),
        field(QW_PerfJobsStatus13, &StartdPerfData::jobs_status13),
        field(QW_PerfJobsStatus15, &StartdPerfData::jobs_status15),
        field(QW_PerfJobsStatus12, &StartdPerfData::jobs_status12),
        field(QW_PerfJobsStatus5, &StartdPerfData::jobs_status5),
        field(QW_PerfConnections, &StartdPerfData::connections),
        field(QW_PerfFailedConnections, &StartdPerfData::failed_connections),
        field(QW_PerfOutboundTransactions, &StartdPerfData::outbound_transactions),
        field(QW_PerfFailedOutboundTransactions, &StartdPerfData::failed_outbound_transactions),
        field(QW_PerfInboundTransactions, &StartdPerfData::inbound_transactions),
        field(QW_PerfFailedInboundTransactions, &StartdPerfData::failed_inbound_transactions),
        field(QW_PerfStepsRunning, &StartdPerfData::steps_running),
        field(QW_PerfStepsStarting, &StartdPerfData::steps_starting),
        field(QW_PerfStepsSuspended, &StartdPerfData::steps_suspended),
        field(QW_PerfStepsWithStarter, &StartdPerfData::steps_with_starter),
    };
    return table;
}

int StartdPerfData::encode(QwStream& stream) {
    return PerfData::encode(stream) && fields().encode(*this, stream, __PRETTY_FUNCTION__);
}

// Hands out a pointer into this record, so the caller can read or change the counter in place:
// jobCounter(13) is the address of jobs_status13. The pointer lives no longer than the record, and
// a code such as 2 gives null, to be tested before use.
int32_t* StartdPerfData::jobCounter(int32_t state) {
    switch (state) {
        case 1: return &jobs_status1;
        case 11: return &jobs_status11;
        case 13: return &jobs_status13;
        case 15: return &jobs_status15;
        case 12: return &jobs_status12;
        case 5: return &jobs_status5;
        default: return nullptr;
    }
}

// Overwrites the earlier counts instead of adding to them, so counter must already hold the
// totals.
void StartdPerfData::setTransactionCounts(const TransActionCounter& counter) {
    connections = counter.getCount(TransActionCounter::CONNECTIONS);
    failed_connections = counter.getCount(TransActionCounter::FAILED_CONNECTIONS);
    outbound_transactions = counter.getCount(TransActionCounter::OUTBOUND_TRANSACTIONS);
    failed_outbound_transactions = counter.getCount(TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS);
    inbound_transactions = counter.getCount(TransActionCounter::INBOUND_TRANSACTIONS);
    failed_inbound_transactions = counter.getCount(TransActionCounter::FAILED_INBOUND_TRANSACTIONS);
}

// The inverse of setTransactionCounts: both must pair the same kind with the same member. A 0 can
// mean a zero count or an unknown kind.
int32_t StartdPerfData::transactionCount(TransActionCounter::countType kind) const {
    switch (kind) {
        case TransActionCounter::CONNECTIONS: return connections;
        case TransActionCounter::FAILED_CONNECTIONS: return failed_connections;
        case TransActionCounter::OUTBOUND_TRANSACTIONS: return outbound_transactions;
        case TransActionCounter::FAILED_OUTBOUND_TRANSACTIONS: return failed_outbound_transactions;
        case TransActionCounter::INBOUND_TRANSACTIONS: return inbound_transactions;
        case TransActionCounter::FAILED_INBOUND_TRANSACTIONS: return failed_inbound_transactions;
        default: return 0;
    }
}
