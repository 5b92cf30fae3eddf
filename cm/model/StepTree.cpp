#include "StepTree.h"

int StepTree::insert(cmStep* step) {
    if (!step) return 0;
    if (path_.locate_value(buf_, step, nullptr)) return 0;
    return path_.insert_element(buf_, step);
}

int StepTree::remove(cmStep* step) {
    if (!step) return 0;
    if (path_.locate_value(buf_, step, nullptr) != step) return 0;
    return path_.delete_element(buf_);
}

cmStep* StepTree::find(void* key) {
    if (!key) return nullptr;
    return static_cast<cmStep*>(path_.locate_value(buf_, key, nullptr));
}

cmStep* StepTree::before(cmStep* step) {
    if (!step || path_.locate_value(buf_, step, nullptr) != step) return nullptr;
    return static_cast<cmStep*>(path_.locate_prev(buf_));
}

cmStep* StepTree::after(cmStep* step) {
    if (!step || path_.locate_value(buf_, step, nullptr) != step) return nullptr;
    return static_cast<cmStep*>(path_.locate_next(buf_));
}
