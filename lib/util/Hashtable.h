// Separate-chaining hash table keyed by the system string.
//
// Bucket counts follow a fixed list of primes starting at 19; the table
// grows one step along the list when an insertion would reach three
// quarters of the bucket count, and never shrinks.  Every node keeps its
// key's full hash, so growth moves nodes without hashing keys again.
// Buckets are created only when a key first lands in them (the last bucket
// is always there, since its list's end is the table's end position).
//
// Inserting a key that is already present replaces its value.  Iteration
// visits buckets in index order and, within a bucket, nodes in the order
// they were appended; growth re-appends nodes in that same order.
//
// The table owns its buckets, nodes and the copies of keys and values in
// them; objects that pointer values point to are never deleted.  It takes
// no lock: holders that share a table between threads guard it themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <vector>

#include "util/QwString.h"

// Hash functions of the table's key types.
template <class K>
struct hashfunction;

// h = h * 5 + c over the bytes of the text up to its terminating zero byte,
// bytes taken unsigned, in wrapping 32-bit arithmetic.
template <>
struct hashfunction<string> {
    uint32_t operator()(const string& key) const {
        uint32_t h = 0;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key.chars()); *p; ++p)
            h = h * 5u + *p;
        return h;
    }
};

// The bucket counts, in the order the table grows through them.
namespace qw_hashtable_detail {
inline constexpr uint32_t primes[28] = {
    19u,        53u,        151u,       383u,       743u,        1583u,       3191u,
    6113u,      12281u,     24499u,     49019u,     98507u,      190063u,     394981u,
    787333u,    1574393u,   3148697u,   6291469u,   12582917u,   25165843u,   50331653u,
    100663319u, 201326611u, 402653189u, 805306457u, 1610612741u, 3221225473u, 4294967291u};

// The first prime of the list not below n; the last prime when none is.
inline uint32_t prime_not_below(uint64_t n) {
    for (uint32_t p : primes)
        if (p >= n) return p;
    return primes[27];
}
}  // namespace qw_hashtable_detail

template <class K, class V>
struct HashNode {
    HashNode(const K& k, const V& v, uint32_t h) : key(k), value(v), hash(h) {}

    K key;          // copy of the key given at insertion; never changed
    V value;        // replaced by a later insertion of an equal key
    uint32_t hash;  // full hash of the key, before reduction to a bucket
};

// One bucket: the list of its nodes.  Destroying a bucket frees the list's
// links only, never the nodes.
template <class K, class V>
struct HashBucket {
    using list_type = std::list<HashNode<K, V>*>;
    list_type list;
};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
public:
    using node_type = HashNode<K, V>;
    using bucket_type = HashBucket<K, V>;
    using position = typename bucket_type::list_type::iterator;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = node_type;
        using difference_type = std::ptrdiff_t;
        using pointer = node_type*;
        using reference = node_type&;

        iterator() : pos_(), bucket_(0), table_(nullptr) {}

        node_type& operator*() const { return **pos_; }
        node_type* operator->() const { return *pos_; }

        // Next node of this bucket, else the first node of the next bucket
        // (in index order) that holds one, else the end iterator.
        iterator& operator++() {
            const std::vector<bucket_type*>& buckets = table_->buckets_;
            if (++pos_ != buckets[bucket_]->list.end()) return *this;
            const uint32_t n = static_cast<uint32_t>(buckets.size());
            for (++bucket_; bucket_ < n; ++bucket_) {
                bucket_type* b = buckets[bucket_];
                if (b && !b->list.empty()) {
                    pos_ = b->list.begin();
                    return *this;
                }
            }
            pos_ = table_->end_pos_;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++*this;
            return was;
        }

        // Equal when both the bucket index and the position are.
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.bucket_ == b.bucket_ && a.pos_ == b.pos_;
        }
        friend bool operator!=(const iterator& a, const iterator& b) { return !(a == b); }

    private:
        friend class Hashtable;
        iterator(position pos, uint32_t bucket, const Hashtable* table)
            : pos_(pos), bucket_(bucket), table_(table) {}

        position pos_;
        uint32_t bucket_;
        const Hashtable* table_;
    };

    // The bucket count is the first prime of the list not below the
    // initial size.
    explicit Hashtable(uint32_t initial_size = 19)
        : buckets_(qw_hashtable_detail::prime_not_below(initial_size), nullptr),
          count_(0),
          load_factor_(0.75f),
          threshold_(threshold_for(static_cast<uint32_t>(buckets_.size()))) {
        end_pos_ = last_bucket()->list.end();
    }

    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;

    ~Hashtable() {
        clear();
        for (bucket_type*& b : buckets_) {
            delete b;
            b = nullptr;
        }
    }

    // Stores a copy of key and value; a key already present gets the new
    // value (its key object, stored hash and the count stay).  The growth
    // check comes first, so a replacement can grow the table too.
    void insert(const K& key, const V& value) {
        resize(count_ + 1);
        const uint32_t h = hash_(key);
        bucket_type*& b = buckets_[h % buckets_.size()];
        if (!b) b = new bucket_type;
        position at = find_bucket_iterator(key, b);
        if (at != b->list.end()) {
            (*at)->value = value;
            return;
        }
        b->list.push_back(new node_type(key, value, h));
        ++count_;
    }

    // Grows one step along the prime list when n entries would reach the
    // threshold.  Nodes move to their new buckets by their stored hash, in
    // iteration order.
    void resize(uint32_t n) {
        if (n < threshold_) return;
        const uint32_t old_size = static_cast<uint32_t>(buckets_.size());
        const uint32_t new_size = qw_hashtable_detail::prime_not_below(uint64_t(old_size) + 1);
        // At the last prime there is no larger table to move to.
        if (new_size == old_size) return;

        std::vector<bucket_type*> grown(new_size, nullptr);
        for (bucket_type* old : buckets_) {
            if (!old) continue;
            for (node_type* node : old->list) {
                bucket_type*& b = grown[node->hash % new_size];
                if (!b) b = new bucket_type;
                b->list.push_back(node);
            }
            old->list.clear();
        }
        buckets_.swap(grown);
        for (bucket_type* old : grown) delete old;

        threshold_ = threshold_for(new_size);
        end_pos_ = last_bucket()->list.end();
    }

    // Position of the node of bucket b whose key equals key, else the
    // bucket's end.  Compares keys only, never the stored hash.
    position find_bucket_iterator(const K& key, bucket_type* b) {
        for (position at = b->list.begin(); at != b->list.end(); ++at)
            if (equal_((*at)->key, key)) return at;
        return b->list.end();
    }

    // Address of the value stored under key, or null.
    V* find(const K& key) {
        bucket_type* b = buckets_[hash_(key) % buckets_.size()];
        if (!b) return nullptr;
        position at = find_bucket_iterator(key, b);
        return at != b->list.end() ? &(*at)->value : nullptr;
    }

    // 1 when the key was present and is removed, 0 when absent.  The bucket
    // stays allocated and the table keeps its size.
    int remove(const K& key) {
        bucket_type* b = buckets_[hash_(key) % buckets_.size()];
        if (!b) return 0;
        position at = find_bucket_iterator(key, b);
        if (at == b->list.end()) return 0;
        delete *at;
        b->list.erase(at);
        --count_;
        return 1;
    }

    iterator begin() const {
        if (count_ == 0) return end();
        const uint32_t n = static_cast<uint32_t>(buckets_.size());
        for (uint32_t i = 0; i < n; ++i) {
            bucket_type* b = buckets_[i];
            if (b && !b->list.empty()) return iterator(b->list.begin(), i, this);
        }
        return end();
    }

    iterator end() const {
        return iterator(end_pos_, static_cast<uint32_t>(buckets_.size()), this);
    }

    // Deletes every node; buckets, bucket count and threshold stay.
    void clear() {
        for (bucket_type* b : buckets_) {
            if (!b) continue;
            for (node_type* node : b->list) delete node;
            b->list.clear();
        }
        count_ = 0;
    }

    uint32_t size() const { return count_; }
    uint32_t bucket_count() const { return static_cast<uint32_t>(buckets_.size()); }
    uint32_t threshold() const { return threshold_; }

private:
    uint32_t threshold_for(uint32_t buckets) const {
        return static_cast<uint32_t>(double(buckets) * double(load_factor_));
    }

    bucket_type* last_bucket() {
        bucket_type*& b = buckets_.back();
        if (!b) b = new bucket_type;
        return b;
    }

    std::vector<bucket_type*> buckets_;  // null: a bucket no key has reached
    uint32_t count_;
    float load_factor_;
    uint32_t threshold_;
    H hash_;
    E equal_;
    position end_pos_;  // end of the last bucket's list
};
