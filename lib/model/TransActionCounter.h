// The connection and transaction counts a machine record carries.  The
// counts change from any thread (each connection runs on its own), so each
// is an atomic counter.
#pragma once

#include <atomic>
#include <cstdint>

class TransActionCounter {
public:
    enum countType : int32_t {
        CONNECTIONS = 0,
        FAILED_CONNECTIONS = 1,
        INBOUND_TRANSACTIONS = 2,
        FAILED_INBOUND_TRANSACTIONS = 3,
        OUTBOUND_TRANSACTIONS = 4,
        FAILED_OUTBOUND_TRANSACTIONS = 5,
        COUNT_KINDS = 6
    };

    TransActionCounter();
    TransActionCounter(const TransActionCounter& other);
    TransActionCounter& operator=(const TransActionCounter& other);

    // Adds one to the kind; a kind outside 0..5 changes nothing.
    void incrData(countType kind);
    // Adds every count of other to this counter.
    void accumData(const TransActionCounter& other);
    // The count of the kind; 0 for a kind outside 0..5.
    int32_t getCount(countType kind) const;

private:
    std::atomic<int32_t> counts_[COUNT_KINDS];
};
