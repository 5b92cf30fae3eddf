/*
 * Each edit or neighbour step first searches with locate_value, which leaves the thread's scratch
 * path at the spot the next call works from, so no other search on that buffer may come between
 * the two.
 */
#include "model/StepTree.h"

int StepTree::insert(cmStep* step) {
    if (!step) return 0;
    if (path_.locate_value(BT_Path::scratch(), step, nullptr)) return 0;
    return path_.insert_element(BT_Path::scratch(), step);
}

int StepTree::remove(cmStep* step) {
    if (!step) return 0;
    // A different step that merely compares equal is left in place.
    if (path_.locate_value(BT_Path::scratch(), step, nullptr) != step) return 0;
    return path_.delete_element(BT_Path::scratch());
}

cmStep* StepTree::find(void* key) {
    if (!key) return nullptr;
    return static_cast<cmStep*>(path_.locate_value(BT_Path::scratch(), key, nullptr));
}

cmStep* StepTree::before(cmStep* step) {
    if (!step || path_.locate_value(BT_Path::scratch(), step, nullptr) != step) return nullptr;
    return static_cast<cmStep*>(path_.locate_prev(BT_Path::scratch()));
}

cmStep* StepTree::after(cmStep* step) {
    if (!step || path_.locate_value(BT_Path::scratch(), step, nullptr) != step) return nullptr;
    return static_cast<cmStep*>(path_.locate_next(BT_Path::scratch()));
}
