// Ordered index: records of type T kept in the order of a comparator,
// searched by a key of type K, behind a lock of its own.
//
// An insertion never replaces: a key already present makes it fail with 0.
// While a reference-counted record is stored the index holds exactly one
// reference on it, taken at insertion and released at removal, and every
// lookup hands the caller a new reference of its own.  Records without
// get_ref/rel_ref (class records) are stored and handed out uncounted.
//
// Locked operations take the index lock exclusively when they work with the
// index's own path buffer and shared when the caller brings a path buffer,
// so several readers can search and walk at once.  The do_ forms take no
// lock, for callers that combine steps under the lock themselves (see
// lock()).  The comparator is called as cmp(stored record, key).
//
// The index does not own its records; destroying it releases no references.
#pragma once

#include <atomic>
#include <cstdint>

#include <csignal>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "index/BTree.h"
#include "log/Debug.h"
#include "log/QwExcept.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"
#include "util/SimpleVector.h"

namespace qw_index_detail {

template <class T, class = void>
struct has_refs : std::false_type {};
template <class T>
struct has_refs<T, std::void_t<decltype(std::declval<T*>()->get_ref(nullptr)),
                               decltype(std::declval<T*>()->rel_ref(nullptr))>> : std::true_type {};

// Text of a key for messages.
inline const char* key_text(const string* key) { return key ? key->chars() : ""; }
inline const char* key_text(const char* key) { return key ? key : ""; }
template <class K>
const char* key_text(const K*) {
    return "";
}

template <class K>
void* untyped(K* p) {
    return const_cast<void*>(static_cast<const void*>(p));
}

}  // namespace qw_index_detail

// What sets the indexes of one record type apart.  Specialise it for a
// record type to change any member.
template <class T>
struct IndexRecordTraits {
    // Whether stored records carry a reference held by the index and
    // lookups hand out references.
    static constexpr bool counted = qw_index_detail::has_refs<T>::value;
    // The record type's name in do_get's messages.
    static const char* type_name() { return "record"; }
    // Whether do_get makes, stores and returns a record for a key that is
    // not stored (through create(key), null when it cannot), instead of
    // treating the lookup as fatal.
    static constexpr bool creates_missing = false;
    template <class K>
    static T* create(K*) {
        return nullptr;
    }
    // What a walk without a callback prints for one record.
    static void print(T*) {}
};

// The printouts of walks without a callback, for the traits of steps,
// classes and machines.
inline void index_print_step(const char* id) { dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", id); }

inline void index_print_class(const char* name) { dprintfx(D_ALWAYS, "\t\tClass %s\n", name); }

// Prints one machine while holding its own lock shared (lock has pr/v).
template <class Lock>
void index_print_machine(const char* name, double priority, double loadavg, Lock& lock) {
    dprintfx(D_LOCKING,
             " LOCK: Requested shared lock for cmMachine for machine %s in print_contents\n", name);
    lock.pr();
    dprintfx(D_LOCKING,
             " LOCK: Acquired shared lock for cmMachine for machine %s in print_contents\n", name);
    dprintfx(D_ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f\n", name, priority, loadavg);
    lock.v();
    dprintfx(D_LOCKING,
             " LOCK: Released shared lock for cmMachine for machine %s in print_contents\n\n",
             name);
}

template <class T, class K>
class BTreeManager {
public:
    using Traits = IndexRecordTraits<T>;
    using path_buffer = SimpleVector<BT_Path::PList>;
    using callback = void (*)(T*, void*, void*);

    // Whether records are counted is decided from the complete record type;
    // an index declared over a type that is only forward-declared would
    // silently hold its records uncounted.
    static_assert(sizeof(T) > 0, "the record type of an index must be complete");
    static_assert(!(Traits::creates_missing && Traits::counted),
                  "an index that makes missing records holds uncounted records");

    explicit BTreeManager(int (*cmp)(void*, void*))
        : lock_(1, 0), path_(&tree_, new Semaphore(1, 0)), own_path_(0, 5), tree_(cmp) {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    // The index lock, for callers of the do_ forms: exclusive when they
    // change the index or use its own path buffer, shared otherwise.
    Semaphore& lock() { return lock_; }
    // The number of records held, read without the lock.
    int count() const { return tree_.size(); }

    // Stores record under key (under the record itself when key is null).
    // 1 stored; 0 when the key is present (the index is unchanged).
    int enqueue(T* record, K* key) {
        Hold hold(lock_, false);
        return do_enqueue(own_path_, record, key);
    }
    // Removes the record stored under key.  1 removed, 0 absent.
    int dequeue(K* key) {
        Hold hold(lock_, false);
        return do_dequeue(own_path_, key);
    }
    // The record stored under key with a new reference for the caller, or
    // null.
    T* find(K* key) {
        Hold hold(lock_, false);
        return do_find(own_path_, key);
    }
    T* find(path_buffer& path, K* key) {
        Hold hold(lock_, true);
        return do_find(path, key);
    }
    // Calls fn(record, a, b) for each record in order, with the lock held;
    // without fn, prints each record.
    void scan(callback fn, void* a, void* b) {
        Hold hold(lock_, false);
        do_scan(own_path_, fn, a, b);
    }
    void scan(path_buffer& path, callback fn, void* a, void* b) {
        Hold hold(lock_, true);
        do_scan(path, fn, a, b);
    }

    int do_enqueue(T* record, K* key) { return do_enqueue(own_path_, record, key); }
    int do_enqueue(path_buffer& path, T* record, K* key) {
        if (!record) return 0;
        void* k = key ? qw_index_detail::untyped(key) : qw_index_detail::untyped(record);
        if (path_.locate_value(path, k, nullptr)) return 0;
        if (!path_.insert_element(path, record)) return 0;
        ++changes_;
        if constexpr (Traits::counted) record->get_ref(nullptr);
        return 1;
    }

    int do_dequeue(K* key) { return do_dequeue(own_path_, key); }
    int do_dequeue(path_buffer& path, K* key) {
        if (!key) return 0;
        T* record =
            static_cast<T*>(path_.locate_value(path, qw_index_detail::untyped(key), nullptr));
        if (!record) return 0;
        path_.delete_element(path);
        ++changes_;
        // The last reference may delete the record; it is not touched after.
        if constexpr (Traits::counted) record->rel_ref(nullptr);
        return 1;
    }

    // The readers' own-buffer forms run under the shared lock, beside each
    // other: they search with a buffer of the calling thread, never the
    // index's.
    T* do_find(K* key) { return do_find(BT_Path::scratch(), key); }
    T* do_find(path_buffer& path, K* key) {
        if (!key) return nullptr;
        T* record =
            static_cast<T*>(path_.locate_value(path, qw_index_detail::untyped(key), nullptr));
        if (record) {
            if constexpr (Traits::counted) record->get_ref(nullptr);
        }
        return record;
    }

    // A lookup that never answers null: a missing record is made and stored
    // when the record type allows it, else the process ends.
    T* do_get(K* key) { return do_get(own_path_, key); }
    T* do_get(path_buffer& path, K* key) {
        T* record =
            key ? static_cast<T*>(path_.locate_value(path, qw_index_detail::untyped(key), nullptr))
                : nullptr;
        if (record) {
            if constexpr (Traits::counted) record->get_ref(nullptr);
            return record;
        }
        const char* text_of_key = qw_index_detail::key_text(key);
        if constexpr (Traits::creates_missing) {
            if (key) record = Traits::create(key);
            if (record && path_.insert_element(path, record)) {
                ++changes_;
                return record;
            }
            _qwexcept_File = "lib/util/BTreeManager";
            _qwexcept_Line = 320;
            _qwexcept_Exit = 1;
            qwexcept("No storage for creation of %s %s", Traits::type_name(), text_of_key);
        } else {
            string text = string::format("Invalid use of get function for %s %s",
                                         Traits::type_name(), text_of_key);
            dprintfx(D_ALWAYS, "%s.\n", text.chars());
            std::raise(SIGBUS);
            _qwexcept_File = "lib/util/BTreeManager";
            _qwexcept_Line = 320;
            _qwexcept_Exit = 1;
            qwexcept("%s", text.chars());
        }
        std::abort();
    }

    void do_scan(callback fn, void* a, void* b) {
        // A callback may scan another index: the walk has a buffer of its own.
        path_buffer walk(0, 5);
        do_scan(walk, fn, a, b);
    }
    // A callback that changes the index ends the walk: the path buffer is
    // then stale and yields no further record.
    void do_scan(path_buffer& path, callback fn, void* a, void* b) {
        for (void* e = path_.locate_first(path); e; e = path_.locate_next(path)) {
            T* record = static_cast<T*>(e);
            if (fn)
                fn(record, a, b);
            else
                Traits::print(record);
        }
    }

    // A number no other index of the process has, and how often records
    // were stored or removed: together they tell a copy of the order taken
    // earlier whether it still holds.
    uint64_t identity() const { return identity_; }
    uint64_t changes() const { return changes_; }

    // Calls fn(record) for each record in order while it answers true.  No
    // lock is taken: the caller keeps the index unchanged meanwhile.
    template <class F>
    void do_walk(path_buffer& path, F fn) {
        for (void* e = path_.locate_first(path); e; e = path_.locate_next(path))
            if (!fn(static_cast<T*>(e))) return;
    }

    // Holds the index's lock (shared or exclusive) while it lasts: for one
    // call, or for a caller's walk with do_walk and what it does with the
    // records it found.
    class Hold {
    public:
        Hold(Semaphore& s, bool shared) : s_(s) {
            if (shared)
                s_.pr();
            else
                s_.p();
        }
        ~Hold() { s_.v(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Semaphore& s_;
    };

private:
    static uint64_t next_identity() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1);
    }

    uint64_t identity_ = next_identity();
    uint64_t changes_ = 0;
    Semaphore lock_;
    BT_Path path_;          // cursor over tree_, with a heap lock it keeps
    path_buffer own_path_;  // the index's own path buffer
    BTree tree_;
};
