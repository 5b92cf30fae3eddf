/*
 * Keeps decayed CPU usage per user and group in memory and mirrors it to a text file. Changes made
 * by charge, reset and restore happen under mutex_ and end in save_locked, which rewrites the
 * whole file; open reads it back through decode. Each record holds its usage as of its own stamp,
 * so values can be added up only after they are aged to a common time, which add_locked and
 * snapshot do. The methods ending in _locked expect the caller to hold mutex_.
 */
#include "FairShareUsage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "log/Debug.h"
#include "model/FairShare.h"
#include "util/QwString.h"

namespace {

// The first line of the file names its form.
const char* const kHeader = "QWFS 1";

bool read_file(const std::string& path, std::string& text) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return true;
}

}  // namespace

// Writes the header and then one line per record, such as "ann 0 1.5 0 1000" for name, type, cpu,
// vxu and stamp. Seventeen significant digits let a double come back unchanged, so repeated saving
// and loading does not shift the usage. The map key is not written; decode forms it again from
// name and type.
std::string ScheddFairShare::encode(const std::map<std::string, Entry>& table) {
    std::string out = std::string(kHeader) + "\n";
    char line[512];
    for (const auto& kv : table) {
        const Entry& e = kv.second;
        std::snprintf(line, sizeof line, "%s %d %.17g %.17g %d\n", e.name.c_str(), e.type, e.cpu, e.vxu, e.stamp);
        out += line;
    }
    return out;
}

// Builds the records in a separate map and swaps it in at the end, so a text that fails on its
// last line leaves table as it was. If two lines give the same key, the later one wins.
bool ScheddFairShare::decode(const std::string& text, std::map<std::string, Entry>& table) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    std::map<std::string, Entry> got;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Entry e;
        std::string extra;
        // A line needs exactly five fields: a missing one, an extra word or an empty line makes
        // the whole text count as damaged.
        if (!(f >> e.name >> e.type >> e.cpu >> e.vxu >> e.stamp) || (f >> extra)) return false;
        // Written as !(x >= 0.0) so that a NaN is refused along with negative numbers; isfinite
        // then rules out infinity.
        if ((e.type != 0 && e.type != 1) || !FairShare::valid_name(string(e.name.c_str())) || !(e.cpu >= 0.0) ||
            !(e.vxu >= 0.0) || !std::isfinite(e.cpu) || !std::isfinite(e.vxu) || e.stamp <= 0)
            return false;
        got[FairShare::formKey(string(e.name.c_str()), e.type).chars()] = e;
    }
    table.swap(got);
    return true;
}

int ScheddFairShare::open(const std::string& path) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Kept even if no file exists yet, because the first save creates it there.
    path_ = path;
    table_.clear();
    std::string text;
    if (!read_file(path, text)) return 0;
    if (!decode(text, table_)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: The fair share usage file %s is damaged; it is set aside and the "
                           "usage starts anew.\n",
                 path.c_str());
        // The damaged file is moved away because the next save would replace it under this name.
        // An older ".damaged" file is overwritten.
        const std::string aside = path + ".damaged";
        ::rename(path.c_str(), aside.c_str());
        table_.clear();
        return 0;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %d fair share records read from %s.\n", static_cast<int>(table_.size()),
             path.c_str());
    return static_cast<int>(table_.size());
}

void ScheddFairShare::add_locked(const std::string& name, int32_t type, double cpu, int32_t at) {
    if (name.empty() || !FairShare::valid_name(string(name.c_str()))) return;
    Entry& e = table_[FairShare::formKey(string(name.c_str()), type).chars()];
    // Looking up a key that is not there creates an empty record; the empty name marks it as new,
    // and it starts at the time of the charge.
    if (e.name.empty()) {
        e.name = name;
        e.type = type;
        e.stamp = at;
    }
    // Brings record and charge to the later of the two times. With a stamp of 1000, a charge at
    // 1600 ages the record to 1600 first; a charge at 900 leaves the record alone and is itself
    // aged by 100 seconds below. The stamp therefore never moves back.
    if (at > e.stamp) {
        e.cpu = FairShare::decayed(e.cpu, e.stamp, at);
        e.vxu = FairShare::decayed(e.vxu, e.stamp, at);
        e.stamp = at;
    }
    e.cpu += FairShare::decayed(cpu, at, e.stamp);
    if (e.cpu > FairShare::kMaxUsageSeconds) e.cpu = FairShare::kMaxUsageSeconds;
}

int ScheddFairShare::charge(const std::string& owner, const std::string& group, double cpu, int32_t at) {
    // Zero, negative and NaN charges change nothing, so the file is not rewritten and the call
    // counts as a success.
    if (!(cpu > 0.0)) return 1;
    std::lock_guard<std::mutex> lk(mutex_);
    // The full amount goes to both records: 10 seconds add 10 to the user and 10 to the group.
    // add_locked skips an empty or invalid name.
    add_locked(owner, FairShare::USER, cpu, at);
    add_locked(group, FairShare::GROUP, cpu, at);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %.6f CPU seconds charged to user %s and group %s.\n", cpu, owner.c_str(),
             group.c_str());
    return save_locked();
}

// Works on a copy, so the use of running steps is not stored in table_. It is charged when the run
// ends, and storing it here as well would count it twice.
FairShareHashtable* ScheddFairShare::snapshot(const char* name, const std::vector<Running>& running, int32_t now) {
    std::map<std::string, Entry> copy;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        copy = table_;
    }
    // Every record aged to now first; the running steps' use so far counts
    // from now.
    for (auto& kv : copy) {
        Entry& e = kv.second;
        // A record stamped later than now is passed on with its own stamp, not aged.
        if (now > e.stamp) {
            e.cpu = FairShare::decayed(e.cpu, e.stamp, now);
            e.vxu = FairShare::decayed(e.vxu, e.stamp, now);
            e.stamp = now;
        }
    }
    auto add = [&copy, now](const std::string& n, int32_t type, double cpu) {
        if (n.empty() || !FairShare::valid_name(string(n.c_str()))) return;
        Entry& e = copy[FairShare::formKey(string(n.c_str()), type).chars()];
        if (e.name.empty()) {
            e.name = n;
            e.type = type;
            e.stamp = now;
        }
        // Steps of one owner add up: two with 30 and 20 seconds add 50 to the user's record. The
        // upper limit is applied when the output records are made.
        e.cpu += cpu;
    };
    for (const Running& r : running) {
        add(r.owner, FairShare::USER, r.cpu);
        add(r.group, FairShare::GROUP, r.cpu);
    }
    FairShareHashtable* t = new FairShareHashtable(name);
    for (auto& kv : copy) {
        Entry& e = kv.second;
        FairShareData* d = new FairShareData(string(e.name.c_str()), std::min(e.cpu, FairShare::kMaxUsageSeconds),
                                             e.stamp, e.type, -1, std::min(e.vxu, FairShare::kMaxUsageSeconds));
        t->insert(d->key, d, "ScheddFairShare::snapshot");
    }
    return t;
}

int ScheddFairShare::reset() {
    std::lock_guard<std::mutex> lk(mutex_);
    table_.clear();
    dprintfx(D_ALWAYS, "FAIRSHARE: The fair share usage has been reset.\n");
    return save_locked();
}

// Copies the records field by field under their own keys; restored itself is not changed. Usage
// charged here before is dropped, not merged.
int ScheddFairShare::restore(FairShareHashtable& restored) {
    std::lock_guard<std::mutex> lk(mutex_);
    table_.clear();
    for (auto& node : restored.records()) {
        FairShareData& d = *node.value;
        Entry e;
        e.name = d.name.chars();
        e.type = d.type;
        e.cpu = d.cpu;
        e.vxu = d.vxu;
        e.stamp = d.time_stamp;
        table_[d.key.chars()] = e;
    }
    dprintfx(D_ALWAYS, "FAIRSHARE: %d fair share records restored.\n", static_cast<int>(table_.size()));
    return save_locked();
}

std::size_t ScheddFairShare::size() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return table_.size();
}

// Hands out a copy made under the lock, so the caller's record is unaffected by later charges. out
// is untouched if the key is not found.
bool ScheddFairShare::find(const std::string& key, Entry& out) const {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = table_.find(key);
    if (it == table_.end()) return false;
    out = it->second;
    return true;
}

int ScheddFairShare::save_locked() {
    // Without a path the table lives in memory alone, and saving counts as a success.
    if (path_.empty()) return 1;
    const std::string text = encode(table_);
    const std::string temp = path_ + ".new";
    // O_TRUNC clears what an interrupted earlier save may have left in the temporary file.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Cannot write %s: errno %d.\n", temp.c_str(), errno);
        return 0;
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write may be interrupted or take just part of the text; the loop goes on from the
        // bytes already written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that the file's name does not come to stand for data that has
    // not reached the disk. The rename replaces the old file in one step: a reader finds either
    // the old table or the new one.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), path_.c_str()) != 0) ok = false;
    // After a failure the previous file is still in place and the table in memory keeps the
    // change, so the next successful save writes it too.
    if (!ok) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Cannot write the fair share usage to %s: errno %d.\n", path_.c_str(),
                 errno);
        ::unlink(temp.c_str());
        return 0;
    }
    return 1;
}
