/*
 * Keeps a machine's available and bad window ids as two lists under one read/write lock. Readers
 * copy a list out under the shared lock, and writers change the lists under the exclusive one.
 * Marking a window moves its id from available to bad, and a reset moves the ids back, each within
 * a single lock hold so that no reader sees the move half done.
 */
#include "model/QwWindowIds.h"

#include "thread/LockTrace.h"

namespace {
const char* const kLockName = "Adapter Window List";
}

QwWindowIds::QwWindowIds() : lock_(1, 0), available_(0, 5), bad_(0, 5) {}

void QwWindowIds::getAvailableWidList(SimpleVector<int>& out) {
    static const char* const who = "void QwWindowIds::getAvailableWidList(SimpleVector<int>&)";
    read_lock(lock_, who, kLockName);
    out = available_;
    release_lock(lock_, who, kLockName);
}

void QwWindowIds::setAvailableWidList(const SimpleVector<int>& ids) {
    static const char* const who = "void QwWindowIds::setAvailableWidList(const SimpleVector<int>&)";
    write_lock(lock_, who, kLockName);
    available_ = ids;
    release_lock(lock_, who, kLockName);
}

namespace {

// Takes no lock; the callers hold it already. The same goes for without.
int index_of(const SimpleVector<int>& v, int id) {
    for (int i = 0; i < v.size(); ++i)
        if (v[i] == id) return i;
    return -1;
}

SimpleVector<int> without(const SimpleVector<int>& v, int id) {
    SimpleVector<int> out(0, 5);
    for (int i = 0; i < v.size(); ++i)
        if (v[i] != id) out.insert(v[i]);
    return out;
}

}  // namespace

// With 5, 7, 9 available, marking 7 leaves 5, 9, puts 7 in the bad list and answers 1; marking 7
// again answers 0.
int QwWindowIds::markBadWindow(int id) {
    static const char* const who = "int QwWindowIds::markBadWindow(int)";
    write_lock(lock_, who, kLockName);
    const int fresh = index_of(bad_, id) < 0 ? 1 : 0;
    if (fresh) bad_.insert(id);
    // Runs for an already bad id too, because setAvailableWidList stores its ids without
    // consulting bad_.
    if (index_of(available_, id) >= 0) available_ = without(available_, id);
    release_lock(lock_, who, kLockName);
    return fresh;
}

void QwWindowIds::getBadWidList(SimpleVector<int>& out) {
    static const char* const who = "void QwWindowIds::getBadWidList(SimpleVector<int>&)";
    read_lock(lock_, who, kLockName);
    out = bad_;
    release_lock(lock_, who, kLockName);
}

int QwWindowIds::badWindowCount() {
    static const char* const who = "int QwWindowIds::badWindowCount()";
    read_lock(lock_, who, kLockName);
    const int n = bad_.size();
    release_lock(lock_, who, kLockName);
    return n;
}

void QwWindowIds::resetBadWindows() {
    static const char* const who = "void QwWindowIds::resetBadWindows()";
    write_lock(lock_, who, kLockName);
    // An id that is available already is skipped, so the reset adds no duplicate.
    for (int i = 0; i < bad_.size(); ++i)
        if (index_of(available_, bad_[i]) < 0) available_.insert(bad_[i]);
    bad_ = SimpleVector<int>(0, 5);
    release_lock(lock_, who, kLockName);
}
