/*
 * Keeps the pointer through which the daemon's process object is reached, and refuses step ids
 * that would leave a directory.
 */
#include "steps/StartdNode.h"

#include <cstring>

StartdNode* StartdNode::theNode = nullptr;

StartdNode::StartdNode(int kind) : QwNetProcess(kind) {}

StartdNode::~StartdNode() {
    if (theNode == this) theNode = nullptr;
}

int StartdNode::safeStepId(const string& id) {
    const char* s = id.chars();
    if (!s || !*s || std::strchr(s, '/')) return 0;
    if (std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) return 0;
    return 1;
}
