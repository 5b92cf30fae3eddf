#include "steps/StartdInbound.h"

#include "steps/StartdNode.h"

int InboundStartd::commandFilter() { return StartdNode::theNode ? StartdNode::theNode->shuttingDown() : 0; }
int InboundUserCmd::commandFilter() { return StartdNode::theNode ? StartdNode::theNode->shuttingDown() : 0; }
