// The switch-adapter window ids of a machine: the list of window ids that
// are free for a step, and those a failed switch-table unload left bad,
// under the read/write lock "Adapter Window List".
#pragma once

#include "thread/Semaphore.h"
#include "util/SimpleVector.h"

class QwWindowIds {
public:
    QwWindowIds();
    QwWindowIds(const QwWindowIds&) = delete;
    QwWindowIds& operator=(const QwWindowIds&) = delete;

    // Replaces out's contents with the available window ids, read under the
    // list's lock held shared.
    void getAvailableWidList(SimpleVector<int>& out);
    // Replaces the available window ids, under the lock held exclusively.
    void setAvailableWidList(const SimpleVector<int>& ids);
    // Marks a window bad: it leaves the available list until it is reset.
    // Answers 1 when it was not bad already.
    int markBadWindow(int id);
    void getBadWidList(SimpleVector<int>& out);
    int badWindowCount();
    // The bad windows go back to the available list.
    void resetBadWindows();

private:
    Semaphore lock_;
    SimpleVector<int> available_;
    SimpleVector<int> bad_;
};
