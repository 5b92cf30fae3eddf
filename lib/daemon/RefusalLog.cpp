/*
 * Thins out the log of refused connections by keeping one counting entry per key in entries_.
 * refused() either opens an entry and writes a line or only raises its count, and the entry ends
 * through summarise(), whether refused(), flush_due() or flush_all() closes it. mutex_ is held
 * while the sink runs, so a sink must not call back into the same object.
 */
#include "daemon/RefusalLog.h"

#include <chrono>

#include "log/Debug.h"

RefusalLog::RefusalLog(int interval_s, std::size_t max_addresses, Sink sink)
    : interval_s_(interval_s > 0 ? interval_s : 1),
      max_addresses_(max_addresses > 0 ? max_addresses : 1),
      sink_(std::move(sink)) {
    // Calling an empty std::function would throw.
    if (!sink_) sink_ = [](const std::string& line) { dprintfx(D_ALWAYS, "%s", line.c_str()); };
}

std::int64_t RefusalLog::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RefusalLog::summarise(const std::string& address, const Entry& e) {
    if (e.suppressed <= 0) return;
    sink_(std::string(dprintf_command()) + ": " + std::to_string(e.suppressed) + " more connection(s) from " +
          address + " refused in the last " + std::to_string(interval_s_) + " seconds.\n");
}

void RefusalLog::refused(std::int64_t now_s, const std::string& address, const std::string& listener,
                         const std::string& reason) {
    std::lock_guard<std::mutex> lk(mutex_);
    std::string key = address;
    auto it = entries_.find(key);
    // With an interval of 60, an entry opened at 100 is closed by a refusal at 160, which then
    // opens a new one.
    if (it != entries_.end() && now_s - it->second.opened >= interval_s_) {
        summarise(it->first, it->second);
        entries_.erase(it);
        it = entries_.end();
    }
    // The shared entry is added on top of the limit, so the map can hold max_addresses_ + 1
    // entries.
    if (it == entries_.end() && entries_.size() >= max_addresses_) {
        key = "other addresses";
        it = entries_.find(key);
    }
    if (it != entries_.end()) {
        ++it->second.suppressed;
        return;
    }
    entries_[key].opened = now_s;
    sink_(std::string(dprintf_command()) + ": connection from " + address + " on " + listener +
          " refused: " + reason + "\n");
}

void RefusalLog::flush_due(std::int64_t now_s) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now_s - it->second.opened < interval_s_) {
            ++it;
            continue;
        }
        summarise(it->first, it->second);
        it = entries_.erase(it);
    }
}

void RefusalLog::flush_all() {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const auto& e : entries_) summarise(e.first, e.second);
    entries_.clear();
}

std::size_t RefusalLog::followed() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return entries_.size();
}
