// The log of refused connections, summarised per peer address.
//
// The first refusal from an address is logged in full; further refusals
// from the same address within the interval that this one opened are only
// counted, and once the interval is over one line says how many there were
// ("%s: %d more connection(s) from %s refused in the last %d seconds.").  A
// flood of bare connections therefore writes a few lines per address and
// interval, not one per connection, and cannot push the rest of the log out
// of its rotated files.  At most max_addresses addresses are followed at a
// time; refusals from further addresses count under the address "other
// addresses".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class RefusalLog {
public:
    // sink receives every line (each ends in "\n"); the default writes to
    // the log at D_ALWAYS.
    using Sink = std::function<void(const std::string& line)>;

    explicit RefusalLog(int interval_s = 60, std::size_t max_addresses = 1024, Sink sink = Sink());

    // A connection from address (no port) on listener was refused for
    // reason, at now_s (seconds of a monotonic clock).
    void refused(std::int64_t now_s, const std::string& address, const std::string& listener,
                 const std::string& reason);
    // Writes the summaries of the intervals that have ended by now_s.
    void flush_due(std::int64_t now_s);
    // Writes every summary still open (the daemon is stopping).
    void flush_all();

    int interval_s() const { return interval_s_; }
    // Addresses with an open interval.
    std::size_t followed() const;

    // Seconds of the monotonic clock the framework uses.
    static std::int64_t now();

private:
    struct Entry {
        std::int64_t opened = 0;
        int suppressed = 0;
    };
    void summarise(const std::string& address, const Entry& e);

    int interval_s_;
    std::size_t max_addresses_;
    Sink sink_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};
