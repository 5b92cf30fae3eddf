#include "model/QwWindowIds.h"

#include "thread/LockTrace.h"

namespace {
const char* const kLockName = "Adapter Window List";
}

QwWindowIds::QwWindowIds() : lock_(1, 0), available_(0, 5) {}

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
