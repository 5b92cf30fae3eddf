/*
 * Reads the Linux /sys and /proc trees to learn which processors are online and how they group
 * into memory nodes and cores, and binds processes to processors. The machine's available set is
 * computed first; modules and cores then intersect their own processors with it, so they must be
 * evaluated after it. Paths go through a TopologyRoot prefix, and reads may be cached per thread
 * while a TopologySnapshot is alive. The affinity part keeps its own table of processor masks
 * under a reader-writer lock: a reservation lowers a count, setting the affinity claims a row for
 * a pid, and clearing it returns both.
 */
#include "host/StartdLinuxCpuAffinity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "log/Debug.h"

namespace {

// The local static is built on first use and lives until the program ends, so handing out a
// reference to it is fine for callers that have no machine.
const TopologyRoot& default_root() {
    static const TopologyRoot root;
    return root;
}

const TopologyRoot& root_of(const StartdLinuxCpuManager* machine) {
    return machine ? machine->root() : default_root();
}

// Accepts "cpu0" or "cpu12" and turns down neighbours in the same directories such as "cpufreq"
// and "cpuidle".
bool is_cpu_n(const char* name) {
    // The test of name[3] matters: plain "cpu" has no digits to check, so the loop below would let
    // it through.
    if (std::strncmp(name, "cpu", 3) != 0 || !name[3]) return false;
    for (const char* p = name + 3; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Names come back in readdir order, which is unspecified, and include "." and "..", so callers
// filter them and sort where order counts. A directory that cannot be opened gives an empty list,
// the same as one with no entries.
std::vector<std::string> list_dir_now(const std::string& path, const char* fn) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, path.c_str(), errno);
        return names;
    }
    while (struct dirent* e = readdir(dir)) names.emplace_back(e->d_name);
    closedir(dir);
    return names;
}

// The processor id of one cpu entry: the number in its physical_id file.
// An entry named cpuN without that file (the usual Linux layout) is
// processor N.  Answers false when the entry is to be skipped.
bool read_cpu_id_now(const std::string& entry_dir, const std::string& name, const char* fn, int& id) {
    // Set before anything can fail, so an entry whose file opens but cannot be read still returns
    // true with id -1. Callers therefore test id >= 0 as well as the result.
    id = -1;
    std::string path = entry_dir + "/physical_id";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        // Falling back to the number in the name is limited to a missing file. Any other open
        // error, such as a lack of permission, skips the entry instead of guessing its id.
        if (errno == ENOENT && is_cpu_n(name.c_str())) {
            id = std::atoi(name.c_str() + 3);
            return true;
        }
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, path.c_str(), errno);
        return false;
    }
    char line[64];
    if (std::fgets(line, sizeof line, f)) {
        id = std::atoi(line);
        dprintfx(D_FULLDEBUG, "The CPU Id is %d\n", id);
    } else {
        dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, path.c_str());
    }
    std::fclose(f);
    return true;
}

// Whether a processor's online file reads '1'.  A processor without an
// online file cannot be taken offline, so it is online; an online file that
// cannot be opened otherwise or read counts as offline.
bool read_online_now(const std::string& path, const char* fn) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, path.c_str(), errno);
        return false;
    }
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    // Kept at once because close() may overwrite errno before the message is printed. A read of
    // zero bytes sets no errno, so that case is logged as 0.
    int err = errno;
    close(fd);
    if (n != 1) {
        dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, path.c_str(), n < 0 ? err : 0);
        return false;
    }
    return c == '1';
}

// What one machine update has read of the topology (TopologySnapshot):
// each directory and file once, however many evaluations ask for it.
struct TopologyReads {
    // Keyed by the full path, root prefix included. Failed reads are stored too, so a missing file
    // is tried and logged once per snapshot rather than on every evaluation.
    std::map<std::string, std::vector<std::string>> dirs;
    std::map<std::string, std::pair<bool, int>> ids;  // physical_id: kept, id
    std::map<std::string, bool> online;
    std::map<std::string, int> numbers;
};
// One pointer per thread: a snapshot on one thread is not seen by another, and null means that
// each read goes to the file system.
thread_local TopologyReads* snapshot_reads = nullptr;

std::vector<std::string> list_dir(const std::string& path, const char* fn) {
    if (!snapshot_reads) return list_dir_now(path, fn);
    auto at = snapshot_reads->dirs.find(path);
    if (at == snapshot_reads->dirs.end()) at = snapshot_reads->dirs.emplace(path, list_dir_now(path, fn)).first;
    return at->second;
}

// The key is the entry's directory, so the same processor seen under /sys/devices/system/cpu and
// under a node directory has two entries. The id is stored along with the result, which lets a
// cached answer fill both exactly as the first read did.
bool read_cpu_id(const std::string& entry_dir, const std::string& name, const char* fn, int& id) {
    if (!snapshot_reads) return read_cpu_id_now(entry_dir, name, fn, id);
    auto at = snapshot_reads->ids.find(entry_dir);
    if (at == snapshot_reads->ids.end()) {
        const bool kept = read_cpu_id_now(entry_dir, name, fn, id);
        at = snapshot_reads->ids.emplace(entry_dir, std::make_pair(kept, id)).first;
    }
    id = at->second.second;
    return at->second.first;
}

bool read_online(const std::string& path, const char* fn) {
    if (!snapshot_reads) return read_online_now(path, fn);
    auto at = snapshot_reads->online.find(path);
    if (at == snapshot_reads->online.end()) at = snapshot_reads->online.emplace(path, read_online_now(path, fn)).first;
    return at->second;
}

// Same sizes for combining: the smaller set grows to the larger.
void same_size(BitArray& a, BitArray& b) {
    // The bits of the two sets are combined and compared only after this step, since they may have
    // been sized by different highest processor ids. At most one of the two lines resizes; both
    // arguments can be changed, so pass copies where the original size matters.
    if (a.size() < b.size()) a.resize(b.size());
    if (b.size() < a.size()) b.resize(a.size());
}

// Builds the same string that the machine's evaluation makes from directory, entry name and
// "/online", so within a snapshot both share one cached answer. The longest int fits the buffer
// with room to spare.
std::string cpu_online_path(const TopologyRoot& root, int n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "/sys/devices/system/cpu/cpu%d/online", n);
    return root.path(buf).chars();
}

}  // namespace

TopologySnapshot::TopologySnapshot() {
    // Snapshots may nest: an inner one finds the pointer set, leaves owner_ alone and shares the
    // outer cache. Only the one that created the cache frees it, so the outer must outlive the
    // inner, and both must live and die on the same thread.
    if (snapshot_reads) return;
    snapshot_reads = new TopologyReads;
    owner_ = true;
}

TopologySnapshot::~TopologySnapshot() {
    if (!owner_) return;
    delete snapshot_reads;
    snapshot_reads = nullptr;
}

const char* smt_state_name(int state) {
    switch (state) {
        case SMT_DISABLED: return "SMT_DISABLED";
        case SMT_ENABLED: return "SMT_ENABLED";
        case SMT_NOT_SUPPORT: return "SMT_NOT_SUPPORT";
        default: return "SMT_UNKNOWN";
    }
}

// Plain concatenation with no separator added, so the argument has to start with a slash and root
// should not end with one: "/tmp/t" and "/sys/x" give "/tmp/t/sys/x".
string TopologyRoot::path(const char* absolute) const {
    string out = root;
    out += absolute;
    return out;
}

// ---------------------------------------------------------------- factories

void install_processor_factories() {
    // Ties the five generic processor classes to the Linux types by registering their static
    // allocation functions. Call it before anything is allocated through those classes.
    CpuManager::registerAlloc(&StartdLinuxCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&StartdLinuxMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(&StartdLinuxPCoreManager::allocPCoreMgr);
    QwMcm::registerAlloc(&StartdLinuxMcm::allocMcm);
    QwPCore::registerAlloc(&StartdLinuxPCore::allocPCore);
}

// ---------------------------------------------------------------- processors

Boolean StartdLinuxCpuManager::evaluate() {
    // Collects the ids of the online processors, cuts them down to the configured limit and
    // compares the outcome with the set already held. The result tells whether the set changed,
    // and it is stored only in that case.
    static const char* const fn = "Boolean StartdLinuxCpuManager::evaluate()";
    const std::string dir = root_.path("/sys/devices/system/cpu/").chars();
    BitArray found;
    for (const std::string& name : list_dir(dir, fn)) {
        if (!is_cpu_n(name.c_str())) continue;
        const std::string entry = dir + name;
        int id;
        if (!read_cpu_id(entry, name, fn, id)) continue;
        // The id read from physical_id is the bit that gets set, and it need not equal the N of
        // cpuN. The sign test drops entries whose id could not be read.
        if (read_online(entry + "/online", fn) && id >= 0) found.set(id);
    }
    dprintfx(D_STARTD, "AFNT : available cpus %s\n", string(found).chars());

    BitArray result = found;
    // A limit of zero or less means no limit.
    if (cpu_limit > 0) {
        BitArray cpu_limitset;
        // When kept_cpus holds exactly as many processors as the limit, that choice is reused, so
        // the machine stays on the same processors instead of moving to the lowest ones.
        if (kept_cpus.count() == cpu_limit) {
            cpu_limitset = kept_cpus;
        } else {
            int taken = 0;
            // Takes the lowest online processors until the limit is reached. With 0, 2, 3 and 5
            // online and a limit of 2, the set becomes 0 and 2. If fewer are online than the
            // limit, the negative search result ends the loop and all of them are taken.
            for (int bit = found.findFirstSet(0); bit >= 0 && taken < cpu_limit; bit = found.findFirstSet(bit + 1)) {
                cpu_limitset.set(bit);
                ++taken;
            }
        }
        same_size(result, cpu_limitset);
        // Needed for the kept set, which may name a processor that has since gone offline; the
        // intersection with the online ones removes it.
        result &= cpu_limitset;
    }
    BitArray avail = availCpusBArray();
    same_size(result, avail);
    if (result != avail) {
        setAvailCpusBArray(result);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- modules

StartdLinuxMcm::StartdLinuxMcm(int id, StartdLinuxCpuManager* machine) : machine_(machine) {
    mcm_id = id;
    // No node is attached yet. addMCM() sets the real number, and that has to happen before
    // evaluate(), which builds the node directory from it.
    physical_id = -1;
}

// Reads the node's memory size and its cpuN entries, then intersects the online ones with the
// machine's available set. True means that the module's set changed.
Boolean StartdLinuxMcm::evaluate() {
    static const char* const fn = "Boolean StartdLinuxMcm::evaluate()";
    const TopologyRoot& root = root_of(machine_);
    BitArray avail = machine_ ? machine_->availCpusBArray() : BitArray();
    char rel[96];
    std::snprintf(rel, sizeof rel, "/sys/devices/system/node/node%d/", physical_id);
    const std::string dir = root.path(rel).chars();
    dprintfx(D_ALWAYS, "The MCM dir name %s.\n", dir.c_str());
    std::vector<std::string> names = list_dir(dir, fn);

    // Reset on each evaluation, so a meminfo that can no longer be opened makes the node count as
    // one without memory rather than keeping the old size.
    mem_total_ = 0;
    const std::string meminfo = dir + "meminfo";
    if (FILE* f = std::fopen(meminfo.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            // A node's line looks like "Node 0 MemTotal:  16384 kB". The scan for digits starts
            // after the label because the node number comes before it; here the result is 16384.
            const char* p = std::strstr(line, "MemTotal");
            if (!p) continue;
            p += 9;  // "MemTotal:"
            while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
            mem_total_ = std::strtoll(p, nullptr, 10);
            break;
        }
        std::fclose(f);
    } else {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, meminfo.c_str(), errno);
    }

    BitArray mine;
    for (const std::string& name : names) {
        if (!is_cpu_n(name.c_str())) continue;
        const std::string entry = dir + name;
        int id;
        if (!read_cpu_id(entry, name, fn, id)) continue;
        if (!read_online(entry + "/online", fn) || id < 0) continue;
        // What an online processor adds to depends on the memory read above, which is why meminfo
        // is handled before this loop. On a node with memory it joins the module; on a node
        // without, it is taken out of the machine's available set.
        if (mem_total_ != 0)
            mine.set(id);
        else
            avail.clear(id);
    }
    dprintfx(D_STARTD, "AFNT : mcm %d cpus %s\n", mcm_id, string(mine).chars());

    // The reduced set is written back to the machine, so modules evaluated after this one, and the
    // cores, no longer see these processors. If node 1 has processors 4 to 7 and no memory, 4 to 7
    // leave the machine's set.
    if (mem_total_ == 0) {
        if (machine_) machine_->setAvailCpus(avail);
        return false;
    }
    // Fetched afresh instead of reusing avail, and intersected so that a module does not offer
    // processors that the machine's limit has left out.
    BitArray machine_avail = machine_ ? machine_->availCpusBArray() : BitArray();
    same_size(mine, machine_avail);
    mine &= machine_avail;
    same_size(mine, QwMcm::cpus);
    if (mine != QwMcm::cpus) {
        QwMcm::cpus = mine;
        return true;
    }
    return false;
}

// The manager owns the modules behind these raw pointers. evaluate() deletes the ones it drops, so
// each is freed once.
StartdLinuxMcmManager::~StartdLinuxMcmManager() {
    for (StartdLinuxMcm* m : mcms_) delete m;
}

// Finds or creates the module with this mcm_id, marks it fresh so that the sweep in evaluate()
// keeps it, and gives it the node number. Returns 1 if it was created and 0 if it was already
// there.
int StartdLinuxMcmManager::addMCM(int physical_id, int mcm_id) {
    int created = 0;
    // The list stays sorted by mcmId(): the search stops at the first id that is not smaller,
    // which is either the module itself or the place to insert it.
    auto it = mcms_.begin();
    while (it != mcms_.end() && (*it)->mcmId() < mcm_id) ++it;
    StartdLinuxMcm* mcm;
    if (it != mcms_.end() && (*it)->mcmId() == mcm_id) {
        mcm = *it;
    } else {
        mcm = new StartdLinuxMcm(mcm_id, machine_);
        mcms_.insert(it, mcm);
        created = 1;
    }
    mcm->setFresh(true);
    mcm->setPhysicalId(physical_id);
    return created;
}

// Mark and sweep: every module is marked stale, the node directories found mark theirs fresh
// again, and what is still stale is deleted. Removing a module counts as a change; a new one
// counts only if its own evaluation reports one.
Boolean StartdLinuxMcmManager::evaluate() {
    static const char* const fn = "Boolean StartdLinuxMcmManager::evaluate()";
    for (StartdLinuxMcm* m : mcms_) m->setFresh(false);
    const std::string dir = root_of(machine_).path("/sys/devices/system/node/").chars();
    // Module ids are dense and follow the order of the listing, while the node number is kept
    // apart as the physical id. If node0 and node2 are listed in that order, they become modules 0
    // and 1 with physical ids 0 and 2.
    int j = 0;
    for (const std::string& name : list_dir(dir, fn)) {
        if (name.find("node") == std::string::npos || name.size() <= 4) continue;
        char* end = nullptr;
        long k = std::strtol(name.c_str() + 4, &end, 10);
        // With no digits at offset 4, strtol leaves end where it started, so a name that merely
        // contains "node" is passed over.
        if (end == name.c_str() + 4 || k < 0) continue;
        addMCM(static_cast<int>(k), j++);
    }
    Boolean changed = false;
    // Survivors go to a second vector that is swapped in afterwards, so nothing is erased from
    // mcms_ while it is being walked and no deleted pointer stays in it.
    std::vector<StartdLinuxMcm*> kept;
    kept.reserve(mcms_.size());
    for (StartdLinuxMcm* m : mcms_) {
        if (m->fresh()) {
            if (m->evaluate()) changed = true;
            kept.push_back(m);
        } else {
            delete m;
            changed = true;
        }
    }
    mcms_.swap(kept);
    return changed;
}

// Follows a network device to its module in two steps: the devspec file under /sys/class/net names
// a device tree node, and that node's associativity file holds the id. Each failure on the way
// returns -1.
int StartdLinuxMcmManager::getDeviceMcmId(const char* device) const {
    static const char* const fn = "virtual int StartdLinuxMcmManager::getDeviceMcmId(const char*) const";
    const TopologyRoot& root = root_of(machine_);
    // The name becomes one component of a path, so an empty name, one with a slash, and ".." are
    // turned down before any file is opened.
    if (!device || !*device || std::strchr(device, '/') || std::strcmp(device, "..") == 0) return -1;
    std::string devspec = std::string(root.path("/sys/class/net/").chars()) + device + "/device/devspec";
    FILE* f = std::fopen(devspec.c_str(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, devspec.c_str(), errno);
        return -1;
    }
    char line[4096];
    if (!std::fgets(line, sizeof line, f)) {
        dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, devspec.c_str(), errno);
        std::fclose(f);
        return -1;
    }
    std::fclose(f);
    // fgets keeps the newline, which would otherwise end up in the middle of the path built below.
    line[std::strcspn(line, "\n")] = '\0';
    // The devspec line names a node of the device tree; it must not climb
    // out of it.
    if (std::strstr(line, "..")) return -1;
    std::string assoc = std::string(root.path("/proc/device-tree/").chars()) + line + "/kvx,associativity";
    int fd = open(assoc.c_str(), O_RDONLY);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, assoc.c_str(), errno);
        return -1;
    }
    int32_t cells[16] = {};
    ssize_t n = read(fd, cells, sizeof cells);
    int err = errno;
    close(fd);
    if (n < static_cast<ssize_t>(sizeof(int32_t))) {
        dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, assoc.c_str(), n < 0 ? err : 0);
        return -1;
    }
    // The number of whole cells that were really read. The loop and the test below are bounded by
    // it as well as by the count in cells[0], so a count larger than the file or the array does no
    // harm.
    const int read_cells = static_cast<int>(n / static_cast<ssize_t>(sizeof(int32_t)));
    const int count = cells[0];
    for (int i = 0; i <= count && i < read_cells; ++i)
        dprintfx(D_STARTD, "The associativity_vector[%d] is %d.\n", i, cells[i]);
    // cells[0] is the number of entries that follow, and the id is the third of them. It takes a
    // count of at least 3 and at least 16 bytes read; a vector of 4, 0, 1, 7, 9 gives 7.
    if (count > 2 && read_cells > 3) return cells[3];
    dprintfx(D_ALWAYS, "The MCM id is not found in associativity_vector (%s).\n", assoc.c_str());
    return -1;
}

// ---------------------------------------------------------------- cores

StartdLinuxPCore::StartdLinuxPCore(int core_id, int threads_per_core, StartdLinuxCpuManager* machine)
    : threads_per_core_(threads_per_core), machine_(machine) {
    this->core_id = core_id;
}

// Members are initialized in the order the class declares them, not in the order written here.
// threads_per_core_ has to be declared ahead of threads_, or the size would be taken from a vector
// that has already been moved from.
StartdLinuxPCore::StartdLinuxPCore(int core_id, std::vector<int> threads, StartdLinuxCpuManager* machine)
    : threads_per_core_(static_cast<int>(threads.size())), threads_(std::move(threads)), machine_(machine) {
    this->core_id = core_id;
}

// Gathers the core's online threads and intersects them with the machine's available set. True
// means that the core's set changed.
Boolean StartdLinuxPCore::evaluate() {
    static const char* const fn = "Boolean StartdLinuxPCore::evaluate()";
    const TopologyRoot& root = root_of(machine_);
    BitArray avail = machine_ ? machine_->availCpusBArray() : BitArray();
    BitArray mine = QwPCore::cpus;
    mine.resize(avail.size());
    for (int i = 0; i < threads_per_core_; ++i) {
        // With no explicit thread list, cores are taken to number their threads consecutively:
        // core 3 with 4 threads has processors 12 to 15. Cores built from the CPU topology bring
        // their own list, whose numbers may have gaps.
        const int n = threads_.empty() ? core_id * threads_per_core_ + i : threads_[i];
        if (read_online(cpu_online_path(root, n), fn)) mine.set(n);
    }
    dprintfx(D_STARTD, "AFNT : pcore %d cpus %s\n", core_id, string(mine).chars());
    same_size(mine, avail);
    // mine started from the core's previous set and the loop only adds bits, so this intersection
    // is what removes a processor that is no longer available.
    mine &= avail;
    same_size(mine, QwPCore::cpus);
    if (mine != QwPCore::cpus) {
        QwPCore::cpus = mine;
        return true;
    }
    return false;
}

// The cores are owned here in the same way as the modules are by their manager.
StartdLinuxPCoreManager::~StartdLinuxPCoreManager() {
    for (StartdLinuxPCore* c : pcores_) delete c;
}

const TopologyRoot& StartdLinuxPCoreManager::root() const { return root_of(machine_); }

namespace {

// The number in a one-line file; -1 when it cannot be read.
int read_number_now(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[64];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return -1;
    char* end = nullptr;
    const long v = std::strtol(line, &end, 10);
    // Text without a number, a negative value and one too large for int all give -1, so callers
    // need a single test.
    if (end == line || v < 0 || v > INT_MAX) return -1;
    return static_cast<int>(v);
}

// Goes through the snapshot like the readers above; a stored -1 is an answer too and is not read
// again.
int read_number(const std::string& path) {
    if (!snapshot_reads) return read_number_now(path);
    auto at = snapshot_reads->numbers.find(path);
    if (at == snapshot_reads->numbers.end()) at = snapshot_reads->numbers.emplace(path, read_number_now(path)).first;
    return at->second;
}

// The cores of the kernel's CPU topology: the processors cpuN grouped by
// their (physical_package_id, core_id) pair, each core's threads in
// ascending order and the cores in the order of their first thread.
std::vector<std::vector<int>> topology_cores(const TopologyRoot& root, const char* fn) {
    const std::string dir = root.path("/sys/devices/system/cpu/").chars();
    std::map<std::pair<int, int>, std::vector<int>> by_core;
    for (const std::string& name : list_dir(dir, fn)) {
        if (!is_cpu_n(name.c_str())) continue;
        // core_id values may repeat from one package to the next, so both numbers are needed to
        // tell cores apart.
        const int package = read_number(dir + name + "/topology/physical_package_id");
        const int core = read_number(dir + name + "/topology/core_id");
        // A processor with either number missing cannot be placed and belongs to no core in the
        // result.
        if (package < 0 || core < 0) continue;
        by_core[{package, core}].push_back(std::atoi(name.c_str() + 3));
    }
    std::vector<std::vector<int>> cores;
    for (auto& entry : by_core) {
        std::sort(entry.second.begin(), entry.second.end());
        cores.push_back(entry.second);
    }
    // Vectors compare element by element, and a processor belongs to one core, so the first thread
    // decides the order. If processors 0 and 2 share a core, and 1 and 3 another, the result is
    // {0,2}, {1,3}.
    std::sort(cores.begin(), cores.end());
    return cores;
}

}  // namespace

// Counts the cores and also chooses the source: from_topology_ and topology_cores_ are set here
// and read by coreThreads() and evaluate(), which must call this first.
int StartdLinuxPCoreManager::findNumCores() {
    static const char* const fn = "int StartdLinuxPCoreManager::findNumCores()";
    const std::string dir = root().path("/proc/device-tree/cpus").chars();
    DIR* d = opendir(dir.c_str());
    if (!d) {
        const int err = errno;
        // Only a missing device tree leads to the CPU topology. If the tree exists but cannot be
        // opened, the count is 0 and the callers build no cores.
        if (err != ENOENT) {
            dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), err);
            from_topology_ = false;
            return 0;
        }
        // Evaluations repeat, so the notice is given once per manager.
        if (!missing_tree_logged_) {
            dprintfx(D_ALWAYS, "%s: %s does not exist; the cores are counted from the CPU topology.\n", fn,
                     dir.c_str());
            missing_tree_logged_ = true;
        }
        from_topology_ = true;
        topology_cores_ = topology_cores(root(), fn);
        return static_cast<int>(topology_cores_.size());
    }
    from_topology_ = false;
    int count = 0;
    while (struct dirent* e = readdir(d))
        if (std::strstr(e->d_name, "Torvane")) ++count;
    closedir(d);
    return count;
}

// Counts processors whether online or not, since it is divided by the number of cores to get
// threads per core; leaving out offline ones would make that quotient shrink.
int StartdLinuxPCoreManager::findNumCpus() {
    static const char* const fn = "int StartdLinuxPCoreManager::findNumCpus()";
    const std::string dir = root().path("/sys/devices/system/cpu/").chars();
    int count = 0;
    for (const std::string& name : list_dir(dir, fn)) {
        if (!is_cpu_n(name.c_str())) continue;
        int id;
        if (read_cpu_id(dir + name, name, fn, id) && id >= 0) ++count;
    }
    return count;
}

// Used when the threads of each core are known from the topology. Returns 1 for a new core and 0
// for a known one, which is just marked fresh.
int StartdLinuxPCoreManager::addPCore(int core_id, const std::vector<int>& threads) {
    for (StartdLinuxPCore* c : pcores_) {
        if (c->coreId() == core_id) {
            c->setFresh(true);
            return 0;
        }
    }
    StartdLinuxPCore* core = new StartdLinuxPCore(core_id, threads, machine_);
    core->setFresh(true);
    pcores_.push_back(core);
    return 1;
}

// Gives the thread numbers per core from either source, for the two SMT methods. An empty result
// means that the cores or the processors could not be counted.
std::vector<std::vector<int>> StartdLinuxPCoreManager::coreThreads() {
    std::vector<std::vector<int>> out;
    const int cores = findNumCores();
    if (cores <= 0) return out;
    if (from_topology_) return topology_cores_;
    const int cpus = findNumCpus();
    if (cpus <= 0) return out;
    // Integer division, so each core gets the same number of threads. With 8 processors and 2
    // cores, t is 4 and the cores hold 0 to 3 and 4 to 7.
    const int t = cpus / cores;
    out.resize(static_cast<size_t>(cores));
    for (int k = 0; k < cores; ++k)
        for (int i = 0; i < t; ++i) out[k].push_back(k * t + i);
    return out;
}

// The counterpart for the device tree, where only a number of threads is known and the core works
// out its processor numbers from its id.
int StartdLinuxPCoreManager::addPCore(int core_id, int threads_per_core) {
    for (StartdLinuxPCore* c : pcores_) {
        if (c->coreId() == core_id) {
            c->setFresh(true);
            return 0;
        }
    }
    StartdLinuxPCore* core = new StartdLinuxPCore(core_id, threads_per_core, machine_);
    core->setFresh(true);
    pcores_.push_back(core);
    return 1;
}

// Marks, refreshes and sweeps the cores in the same way as the module manager does. If the count
// fails, no core is marked fresh, so the existing ones are deleted and a change is reported.
Boolean StartdLinuxPCoreManager::evaluate() {
    for (StartdLinuxPCore* c : pcores_) c->setFresh(false);
    const int cores = findNumCores();
    if (from_topology_) {
        // The core's id is its position in topology_cores_, not the kernel's core_id.
        // findNumCores() returned the size of that vector, so the index stays within it.
        for (int i = 0; i < cores; ++i) addPCore(i, topology_cores_[i]);
    } else {
        const int cpus = findNumCpus();
        if (cores > 0 && cpus > 0) {
            const int t = cpus / cores;
            for (int i = 0; i < cores; ++i) addPCore(i, t);
        }
    }
    Boolean changed = false;
    std::vector<StartdLinuxPCore*> kept;
    kept.reserve(pcores_.size());
    for (StartdLinuxPCore* c : pcores_) {
        if (c->fresh()) {
            if (c->evaluate()) changed = true;
            kept.push_back(c);
        } else {
            delete c;
            changed = true;
        }
    }
    pcores_.swap(kept);
    return changed;
}

namespace {

// SMT applies when some core has more than its primary thread.
bool has_secondary_threads(const std::vector<std::vector<int>>& cores) {
    for (const std::vector<int>& threads : cores)
        if (threads.size() > 1) return true;
    return false;
}

}  // namespace

// Enabled means that each secondary thread of each core reads as online; a single one that does
// not makes the whole machine SMT_DISABLED. The loop still goes on, so that each such thread is
// logged.
SmtStateType StartdLinuxPCoreManager::findSmtState() {
    static const char* const fn = "SmtStateType_t StartdLinuxPCoreManager::findSmtState()";
    const std::vector<std::vector<int>> cores = coreThreads();
    if (!has_secondary_threads(cores)) return SMT_NOT_SUPPORT;
    SmtStateType state = SMT_ENABLED;
    for (const std::vector<int>& threads : cores) {
        for (size_t i = 1; i < threads.size(); ++i) {
            const int n = threads[i];
            const std::string path = cpu_online_path(root(), n);
            // A secondary thread must have an online file that reads '1'.
            int fd = open(path.c_str(), O_RDONLY);
            // read_online() is not used here because it takes a missing file to mean online.
            // Opening the file directly also bypasses the snapshot, so the state is the current
            // one.
            if (fd < 0) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, path.c_str(), errno);
                state = SMT_DISABLED;
                continue;
            }
            char c = 0;
            ssize_t got = read(fd, &c, 1);
            int err = errno;
            close(fd);
            if (got != 1) {
                dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, path.c_str(), got < 0 ? err : 0);
                state = SMT_DISABLED;
            } else if (c != '1') {
                dprintfx(D_FULLDEBUG, "%s:The cpu %d is off line.\n", fn, n);
                state = SMT_DISABLED;
            }
        }
    }
    return state;
}

// Writes c, '1' for on, to the online file of each secondary thread. The first thread of a core is
// left alone, so every core keeps a processor to run on.
Boolean StartdLinuxPCoreManager::setSmtState(char c) {
    static const char* const fn = "Boolean StartdLinuxPCoreManager::setSmtState(char)";
    const std::vector<std::vector<int>> cores = coreThreads();
    // With no secondary threads there is nothing to switch, and that counts as success even where
    // writes are not allowed.
    if (!has_secondary_threads(cores)) return true;
    if (!root().allow_online_writes) {
        dprintfx(D_ALWAYS, "%s:Processor online states are not changed on this node.\n", fn);
        return false;
    }
    // The online files change: a snapshot taken reads them again.
    if (snapshot_reads) *snapshot_reads = TopologyReads();
    // One failed thread makes the result false but does not stop the loop, and threads already
    // switched stay switched. After a false result the machine may be in a mixed state.
    Boolean ok = true;
    for (const std::vector<int>& threads : cores) {
        for (size_t i = 1; i < threads.size(); ++i) {
            const int n = threads[i];
            const std::string path = cpu_online_path(root(), n);
            // Only an existing regular file is written: never create one,
            // never follow a link out of the tree.
            int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW);
            if (fd < 0) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, path.c_str(), errno);
                ok = false;
                continue;
            }
            ssize_t put = write(fd, &c, 1);
            int err = errno;
            close(fd);
            if (put != 1) {
                dprintfx(D_ALWAYS, "%s:Cannot write file %s. errno=%d.\n", fn, path.c_str(), put < 0 ? err : 0);
                ok = false;
                continue;
            }
            dprintfx(D_FULLDEBUG, "%s:The cpu %d state is changes to %s.\n", fn, n, c == '1' ? "ON" : "OFF");
        }
    }
    return ok;
}

// ---------------------------------------------------------------- affinity

#include <mutex>

#include "config/QwConfig.h"
#include "host/SystemProbes.h"
#include "config/Keywords.h"

namespace {

const char* const kPhysical = "PHYSICAL";
const char* const kLogical = "LOGICAL";
// The size in bytes passed to the affinity calls and used to compare masks. It matches glibc's
// cpu_set_t of 1024 bits.
constexpr std::size_t kMaskBytes = 128;

// Looked up on each call, so the default setting follows whichever cluster configuration is
// current at that moment.
string configured_affinity() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->cpu_affinity : string();
}

cpu_set_t empty_mask() {
    cpu_set_t m;
    CPU_ZERO(&m);
    return m;
}

}  // namespace

// A caller may supply its own source for the setting; an empty function falls back to the cluster
// configuration, so setting_ can be called without a test.
StartdLinuxCpuAffinity::StartdLinuxCpuAffinity(std::function<string()> setting)
    : setting_(setting ? std::move(setting) : std::function<string()>(&configured_affinity)) {}

bool StartdLinuxCpuAffinity::enabled() {
    const string s = setting_();
    return s == string(kPhysical) || s == string(kLogical);
}

// Returns a copy made under the shared lock, so the caller can go through it while other threads
// change the table.
std::vector<StartdLinuxCpuAffinity::Row> StartdLinuxCpuAffinity::rows() {
    std::shared_lock<std::shared_mutex> lk(lock_);
    return table_;
}

int StartdLinuxCpuAffinity::onlineCount() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)); }

// CPUID answers for the processor it runs on, so the calling thread must already be pinned to the
// one of interest. On an unknown vendor the result is -1 and nlogical is left untouched.
int StartdLinuxCpuAffinity::getAPIC(int& nlogical) {
    static const char* const who = "int StartdLinuxCpuAffinity::getAPIC(int&)";
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    GETCPUID(0, &eax, &ebx, &ecx, &edx);
    char vendor[5] = {};
    // Leaf 0 returns the vendor name in registers, with its first four letters in EBX. The fifth
    // byte of the array stays zero and ends the string.
    std::memcpy(vendor, &ebx, 4);
    if (std::strcmp(vendor, "Genu") == 0) {
        dprintfx(D_FULLDEBUG | D_LXCPUAFNT, "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n",
                 who, ebx, eax);
    } else if (std::strcmp(vendor, "Auth") == 0) {
        dprintfx(D_FULLDEBUG | D_LXCPUAFNT, "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n",
                 who, ebx, eax);
    } else {
        dprintfx(D_ALWAYS, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n", who,
                 ebx, eax);
        return -1;
    }
    GETCPUID(1, &eax, &ebx, &ecx, &edx);
    // In leaf 1, EBX carries the logical processor count in bits 16 to 23 and the initial APIC id
    // in bits 24 to 31, so both lie between 0 and 255.
    nlogical = static_cast<int>((ebx >> 16) & 0xff);
    const int apic = static_cast<int>((ebx >> 24) & 0xff);
    dprintfx(D_FULLDEBUG | D_LXCPUAFNT, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", who, nlogical, apic);
    return apic;
}

// Splits an APIC id into the physical part above shift and the logical part below it. logical_out
// may be null.
int StartdLinuxCpuAffinity::physicalFromApic(int nlogical, int apic, int* logical_out) {
    static const char* const who = "int StartdLinuxCpuAffinity::discoverPhysicalCpu()";
    dprintfx(D_FULLDEBUG | D_LXCPUAFNT,
             "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n", who,
             nlogical, apic, 0xff, 0);
    // The smallest shift whose power of two covers nlogical, limited to the 8 bits of the id. For
    // nlogical 6 it is 3, so APIC id 13 gives physical 1 and logical 5; for nlogical 0 or 1 it is
    // 0 and the id is the physical number itself.
    int shift = 0;
    while (shift < 8 && (1 << shift) < nlogical) ++shift;
    const int mask = (0xff << shift) & 0xff;
    dprintfx(D_FULLDEBUG | D_LXCPUAFNT,
             "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n", who,
             nlogical, apic, mask, shift);
    const int physical = apic >> shift;
    const int logical = apic < 0 ? -1 : (apic & ((1 << shift) - 1));
    dprintfx(D_FULLDEBUG | D_LXCPUAFNT, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", who, logical,
             physical);
    if (logical_out) *logical_out = logical;
    return physical;
}

int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
    int n = 0;
    const int apic = getAPIC(n);
    // getAPIC() sets no count when it fails. With n at 0 nothing is shifted, so the -1 passes
    // through as the physical number and initAffinityTable() can recognize it.
    if (apic < 0) n = 0;
    return physicalFromApic(n, apic);
}

// Builds a row per processor by pinning the calling thread to each in turn and asking CPUID there.
// The number of rows is returned, or -1 with an empty table. Run it with lock_ held for writing,
// as reserveCpu() does.
int StartdLinuxCpuAffinity::initAffinityTable() {
    static const char* const who = "int StartdLinuxCpuAffinity::initAffinityTable()";
    // A build that failed part-way starts again from nothing.
    table_.clear();
    cpu_set_t saved;
    CPU_ZERO(&saved);
    // The original mask is needed to put the thread back afterwards. Without it the process ends
    // here, before the thread has been moved.
    if (::sched_getaffinity(0, kMaskBytes, &saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", who, errno);
        std::exit(-1);
    }
    const int n = total_;
    for (int i = 0; i < n; ++i) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(i, &one);
        if (::sched_setaffinity(0, kMaskBytes, &one) != 0) {
            dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", who, errno);
            // The thread goes back to where it ran.
            const int back = ::sched_setaffinity(0, kMaskBytes, &saved);
            (void)back;
            table_.clear();
            return -1;
        }
        Row r;
        r.lcpu = i;
        r.pcpu = discoverPhysicalCpu();
        r.pid = 0;
        r.mask = one;
        table_.push_back(r);
        dprintfx(D_FULLDEBUG | D_LXCPUAFNT, "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n",
                 who, r.lcpu, r.pcpu, r.pid, printCpuMask(r.mask).chars());
    }
    if (::sched_setaffinity(0, kMaskBytes, &saved) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", who, errno);
        table_.clear();
        return -1;
    }
    // For PHYSICAL, logical processors that share a physical one become a single row, so one claim
    // covers them together. If processors 0 to 3 have physical numbers 0, 0, 1, 1, two rows
    // remain, with masks {0,1} and {2,3}.
    if (setting_() == string(kPhysical)) {
        std::vector<Row> grouped;
        for (const Row& r : table_) {
            // An unknown physical number would lump unrelated processors into one row, so the
            // whole build fails instead.
            if (r.pcpu < 0) {
                table_.clear();
                return -1;
            }
            bool merged = false;
            for (Row& g : grouped) {
                if (g.pcpu == r.pcpu) {
                    CPU_SET(r.lcpu, &g.mask);
                    merged = true;
                    break;
                }
            }
            if (!merged) {
                Row g = r;
                g.pid = 0;
                grouped.push_back(g);
            }
        }
        table_.swap(grouped);
        return static_cast<int>(table_.size());
    }
    return n;
}

// The order matters: total_ must hold the online count while the table is built, because the build
// loops up to it and printCpuMask() uses it. Afterwards it becomes the number of rows, or -1.
int StartdLinuxCpuAffinity::initialize() {
    static const char* const who = "int StartdLinuxCpuAffinity::initialize()";
    total_ = onlineCount();
    const int built = initAffinityTable();
    total_ = built;
    dprintfx(D_FULLDEBUG | D_LXCPUAFNT, "%s: Total Cpu Count is %d.\n", who, total_.load());
    // -1 means that there is nothing to hand out, because the build failed or affinity is not
    // enabled. It also makes the next reserveCpu() try the build again.
    available_ = built >= 0 && enabled() ? total_.load() : -1;
    dprintfx(D_LXCPUAFNT, "%s: Available Cpu Count is %d.\n", who, available_.load());
    return total_;
}

// Takes one processor off the count without choosing a row; setAffinity() does that once a pid
// exists. The result is what remains, so 0 is a success: with 4 processors the calls return 3, 2,
// 1, 0 and then -1.
int StartdLinuxCpuAffinity::reserveCpu(const char* stepId) {
    static const char* const who = "int StartdLinuxCpuAffinity::reserveCpu(const char*)";
    bool built = false;
    {
        std::unique_lock<std::shared_mutex> lk(lock_);
        if (available_ < 0) {
            initialize();
            built = true;
        }
    }
    // showAffinityTable() takes lock_ itself and the mutex is not recursive, so the write lock has
    // to be released first.
    if (built) showAffinityTable(const_cast<char*>(who));
    std::unique_lock<std::shared_mutex> lk(lock_);
    // The lock was given up in between, so the count is tested again here before it is lowered.
    if (available_ <= 0) return -1;
    --available_;
    dprintfx(D_LXCPUAFNT, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n", who,
             stepId, available_.load());
    return available_;
}

// Gives back the count alone and touches no row, so it suits a reservation for which setAffinity()
// has not claimed one. clearAffinity() handles the case with a row.
int StartdLinuxCpuAffinity::releaseCpu(const char* stepId) {
    static const char* const who = "int StartdLinuxCpuAffinity::releaseCpu(const char*)";
    std::unique_lock<std::shared_mutex> lk(lock_);
    ++available_;
    dprintfx(D_LXCPUAFNT,
             "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n", who,
             stepId, available_.load());
    return available_;
}

// Claims the first row with pid 0 by writing the pid into it. The caller must hold lock_ for
// writing, or two callers could be given the same row. An empty mask means that no row is free.
cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(int pid) {
    for (Row& r : table_) {
        if (r.pid == 0) {
            r.pid = pid;
            return r.mask;
        }
    }
    return empty_mask();
}

// Binds a process that has a reservation to a free row. Returns 0 on success and -1 when affinity
// is not enabled, no row is free or the system call fails; -2 means that available_ was negative
// on entry.
int StartdLinuxCpuAffinity::setAffinity(const char* stepId, int pid) {
    static const char* const who = "int StartdLinuxCpuAffinity::setAffinity(const char*, int)";
    {
        std::unique_lock<std::shared_mutex> lk(lock_);
        if (available_ < 0) {
            dprintfx(D_LXCPUAFNT,
                     "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n", who,
                     stepId, pid, available_.load());
            ++available_;
            return -2;
        }
    }
    if (!enabled()) return -1;
    cpu_set_t mask;
    {
        std::unique_lock<std::shared_mutex> lk(lock_);
        // The row is marked under the lock, and the system call follows without it, so other
        // threads are not held up while the claim already stands.
        mask = findNextAvailableCpu(pid);
    }
    dprintfx(D_FULLDEBUG | D_LXCPUAFNT, "%s: Setting affinity using the mask %s\n", who, printCpuMask(mask).chars());
    if (CPU_COUNT(&mask) == 0 || ::sched_setaffinity(pid, kMaskBytes, &mask) != 0) {
        dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", who, CPU_COUNT(&mask) == 0 ? EINVAL : errno, stepId,
                 pid);
        std::unique_lock<std::shared_mutex> lk(lock_);
        // The row marked for the pid is freed again: nothing holds it.
        for (Row& r : table_)
            if (r.pid == pid) {
                r.pid = 0;
                break;
            }
        // Undoes the decrement made by reserveCpu(), so after a failed binding the caller must not
        // release the reservation as well.
        ++available_;
        return -1;
    }
    const cpu_set_t now = getAffinity(stepId, pid);
    dprintfx(D_LXCPUAFNT, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", who, stepId, pid,
             printCpuMask(now).chars());
    showAffinityTable(const_cast<char*>(who));
    return 0;
}

// Finds the row of a process that is already bound by comparing its current mask with those in the
// table, and writes the pid back into it. Without a match the table stays as it is.
int StartdLinuxCpuAffinity::recoverCpu(const char* stepId, int pid) {
    static const char* const who = "int StartdLinuxCpuAffinity::recoverCpu(const char*, int)";
    const cpu_set_t now = getAffinity(stepId, pid);
    int available;
    {
        std::unique_lock<std::shared_mutex> lk(lock_);
        for (Row& r : table_) {
            // Whole masks are compared, so a process allowed on several processors does not match
            // a row for one of them. The zeroed mask from a failed query matches no row, as each
            // row has at least one processor set.
            if (std::memcmp(&r.mask, &now, kMaskBytes) == 0) {
                r.pid = pid;
                break;
            }
        }
        available = available_.load();
    }
    showAffinityTable(const_cast<char*>(who));
    return available;
}

// Frees the row held by pid and raises the count in one step under the lock. Returns the new
// count, or -1 if pid holds no row. Free rows carry pid 0, so without the test below a pid of 0
// would match one and raise the count wrongly.
int StartdLinuxCpuAffinity::clearAffinity(const char* stepId, int pid) {
    static const char* const who = "int StartdLinuxCpuAffinity::clearAffinity(const char*, int)";
    // A starter that never started holds no row.
    if (pid <= 0) return -1;
    int available = -1;
    {
        std::unique_lock<std::shared_mutex> lk(lock_);
        for (Row& r : table_) {
            if (r.pid == pid) {
                r.pid = 0;
                ++available_;
                available = available_.load();
                dprintfx(D_LXCPUAFNT, "%s: CPU affinity cleared for %s, pid %d\n", who, stepId, pid);
                break;
            }
        }
    }
    if (available < 0) return -1;
    showAffinityTable(const_cast<char*>(who));
    return available;
}

// Returns the process's current mask, or an empty one if it cannot be read, for instance because
// the process has ended.
cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char* stepId, int pid) {
    static const char* const who = "cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char*, int)";
    cpu_set_t m;
    CPU_ZERO(&m);
    if (::sched_getaffinity(pid, kMaskBytes, &m) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n", who, errno, stepId, pid);
        CPU_ZERO(&m);
    }
    return m;
}

// Writes the highest processor first, like a binary number. With total_ at 4, a mask holding
// processor 1 prints as 00010.
string StartdLinuxCpuAffinity::printCpuMask(const cpu_set_t& mask) {
    string out;
    for (int i = total_; i >= 0; --i) out += CPU_ISSET(i, &mask) ? "1" : "0";
    return out;
}

// Must be called without lock_ held, since it takes the shared lock for the rows. title replaces
// the method's own name in the heading and may be null.
void StartdLinuxCpuAffinity::showAffinityTable(const char* title) {
    static const char* const who = "void StartdLinuxCpuAffinity::showAffinityTable(char*)";
    dprintfx(D_LXCPUAFNT, "%s: Current Linux Cpu Affinity Table:\n", title ? title : who);
    dprintfx(D_NOHEADER | D_LXCPUAFNT, " LCPU      PCPU      PID       MASK\n");
    dprintfx(D_NOHEADER | D_LXCPUAFNT, "======    ======    ======    ======\n");
    std::shared_lock<std::shared_mutex> lk(lock_);
    for (const Row& r : table_)
        dprintfx(D_NOHEADER | D_LXCPUAFNT, "%6d    %6d    %6d    %s\n", r.lcpu, r.pcpu, r.pid,
                 printCpuMask(r.mask).chars());
}
