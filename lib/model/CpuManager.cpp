/*
 * Supplies the processor records with their wire tables, text forms, list keys and replaceable
 * factories. A Hook slot for each kind holds the installed factory: registerAlloc fills it, and
 * both allocate() and the start-up registrations for decoders draw from it. Plain fields and
 * processor sets are listed in separate tables, fields() and bit_sets(). CpuUsage stands apart
 * from these records and counts its references under its own lock.
 */
#include "model/CpuManager.h"

#include <atomic>

#include "log/QwExcept.h"
#include "model/Machine.h"

namespace {

template <class T>
T* make_plain() {
    return new T;
}

// The installed factory of a kind; the library's own when none is.
template <class T>
struct Hook {
    using AllocFcn = T* (*)();
    // A function-local static is initialised on first use, so a factory can be installed even from
    // another unit's static initialiser. Each T has a slot of its own.
    static std::atomic<AllocFcn>& slot() {
        static std::atomic<AllocFcn> installed{nullptr};
        return installed;
    }
    // The release store pairs with the acquire load in make(): a thread that sees the new factory
    // also sees what the installing thread wrote before it.
    static void install(AllocFcn factory) { slot().store(factory, std::memory_order_release); }
    static T* make() {
        // The slot is read once, so the null test and the call use the same pointer even if
        // another thread installs a factory in between.
        AllocFcn factory = slot().load(std::memory_order_acquire);
        return factory ? factory() : make_plain<T>();
    }
};

// These wrappers consult the slot at each call, so registering them at start-up does not fix the
// factory; one installed later still takes effect.
Context* allocate_cpu_manager() { return CpuManager::allocate(); }
Context* allocate_mcm() { return QwMcm::allocate(); }
Context* allocate_pcore_manager() { return PCoreManager::allocate(); }
Context* allocate_pcore() { return QwPCore::allocate(); }

// Type code 123 is shared by both managers; the records a decoder makes from
// it are CPU managers (a machine decodes its managers in place).
[[maybe_unused]] const int processor_factories_registered =
    Context::register_factory(QW_CPU_MANAGER, &allocate_cpu_manager) +
    Context::register_factory(QW_MCM, &allocate_mcm) +
    Context::register_factory(QW_PCORE_MANAGER, &allocate_pcore_manager) +
    Context::register_factory(QW_PCORE, &allocate_pcore);

// A null key, a key of another element type and a failed conversion all count as no match. The
// type is tested first, so only integer elements are converted.
int int_key_matches(Element* key, int32_t id) {
    int value = 0;
    return key && key->type() == QW_INTEGER && key->to_int(value) && value == id ? 1 : 0;
}

}  // namespace

// ---- CpuManager ----

CpuManager::~CpuManager() {}

// The table is empty because the available processors travel through bit_sets(). cpu_limit and
// kept_cpus are in neither table, which keeps them local.
const FieldTable<CpuManager>& CpuManager::fields() {
    static const FieldTable<CpuManager> table{};
    return table;
}

const std::vector<BitSetField<CpuManager>>& CpuManager::bit_sets() {
    static const std::vector<BitSetField<CpuManager>> sets{
        {QW_CpuManagerAvailableCpus, &CpuManager::avail_cpus_},
    };
    return sets;
}

void CpuManager::registerAlloc(AllocFcn factory) { Hook<CpuManager>::install(factory); }
CpuManager* CpuManager::allocate() { return Hook<CpuManager>::make(); }

CpuManager::operator string() { return bit_set_text(avail_cpus_); }

// ---- QwMcm ----

QwMcm::~QwMcm() {}

const FieldTable<QwMcm>& QwMcm::fields() {
    static const FieldTable<QwMcm> table{
        field(QW_McmId, &QwMcm::mcm_id),
        field(QW_McmPhysicalId, &QwMcm::physical_id),
    };
    return table;
}

const std::vector<BitSetField<QwMcm>>& QwMcm::bit_sets() {
    static const std::vector<BitSetField<QwMcm>> sets{
        {QW_McmCpus, &QwMcm::cpus},
    };
    return sets;
}

void QwMcm::registerAlloc(AllocFcn factory) { Hook<QwMcm>::install(factory); }
QwMcm* QwMcm::allocate() { return Hook<QwMcm>::make(); }

QwMcm::operator string() { return bit_set_text(cpus); }

string& QwMcm::to_string(string& out) {
    out += static_cast<string>(*this);
    return out;
}

int QwMcm::matches(Element* key) { return int_key_matches(key, mcm_id); }

// ---- McmManager ----

McmManager::McmManager() { mcms_.set_ownership(0); }

McmManager::~McmManager() {}

const FieldTable<McmManager>& McmManager::fields() {
    static const FieldTable<McmManager> table{
        record_field<&McmManager::mcms_>(QW_McmManagerMcmList),
    };
    return table;
}

void McmManager::registerAlloc(AllocFcn factory) { Hook<McmManager>::install(factory); }
McmManager* McmManager::allocate() { return Hook<McmManager>::make(); }

// The answer -1 cannot be mistaken for module 0, the id a new QwMcm starts with.
int McmManager::getDeviceMcmId(const char*) const { return -1; }

// ---- QwPCore ----

QwPCore::~QwPCore() {}

const FieldTable<QwPCore>& QwPCore::fields() {
    static const FieldTable<QwPCore> table{
        field(QW_PCoreId, &QwPCore::core_id),
    };
    return table;
}

const std::vector<BitSetField<QwPCore>>& QwPCore::bit_sets() {
    static const std::vector<BitSetField<QwPCore>> sets{
        {QW_PCoreCpus, &QwPCore::cpus},
    };
    return sets;
}

void QwPCore::registerAlloc(AllocFcn factory) { Hook<QwPCore>::install(factory); }
QwPCore* QwPCore::allocate() { return Hook<QwPCore>::make(); }

// The task count, the fresh mark and the machine take no part in the comparison.
bool QwPCore::operator==(const QwPCore& other) const { return core_id == other.core_id && cpus == other.cpus; }

bool QwPCore::operator<(const QwPCore& other) const {
    if (core_id != other.core_id) return core_id < other.core_id;
    // With equal ids the sets are compared as text, not as numbers of CPUs: "0100" (CPU 1 of four)
    // comes before "1000" (CPU 0).
    return bit_set_text(cpus) < bit_set_text(other.cpus);
}

QwPCore::operator string() { return bit_set_text(cpus); }

// Only the id decides, unlike operator==: two cores with id 2 and different CPUs match the same
// key but are not equal.
int QwPCore::matches(Element* key) { return int_key_matches(key, core_id); }

// ---- PCoreManager ----

PCoreManager::PCoreManager() { pcores_.set_ownership(0); }

PCoreManager::~PCoreManager() {}

const FieldTable<PCoreManager>& PCoreManager::fields() {
    static const FieldTable<PCoreManager> table{
        record_field<&PCoreManager::pcores_>(QW_PCoreManagerCoreList),
    };
    return table;
}

void PCoreManager::registerAlloc(AllocFcn factory) { Hook<PCoreManager>::install(factory); }
PCoreManager* PCoreManager::allocate() { return Hook<PCoreManager>::make(); }

// ---- CpuUsage ----

CpuUsage::CpuUsage() : ref_count_(0), lock_(1, 0, Semaphore::ON_FIRST_USE) {}

CpuUsage::CpuUsage(const BitArray& cpus) : cpus_(cpus), ref_count_(0), lock_(1, 0, Semaphore::ON_FIRST_USE) {}

CpuUsage::~CpuUsage() {}

// A new record's count is 0, so its first holder must call this before any rel_ref; the first call
// returns 1.
int CpuUsage::get_ref(const char*) {
    lock_.p();
    int count = ++ref_count_;
    lock_.v();
    return count;
}

int CpuUsage::rel_ref(const char*) {
    lock_.p();
    int count = --ref_count_;
    // The lock is a member of the record, so it must be released before the delete below. From
    // here on only the local count is used. With two holders the first release returns 1 and the
    // second frees the record and returns 0.
    lock_.v();
    if (count < 0) refcount_underflow("CpuUsage", nullptr, count);
    if (count == 0) delete this;
    return count;
}

// The count is a snapshot: another thread may change it as soon as the lock is released, so it
// cannot decide whether the record may still be used.
int CpuUsage::display_ref() {
    lock_.p();
    int count = ref_count_;
    lock_.v();
    return count;
}
