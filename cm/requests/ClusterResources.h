// The cluster query's floating resources: when a cluster query asks for
// them (the field 2800 in its field list), the cluster's name is followed
// by the resources' names, their totals and their available amounts, and
// the cluster's SCHEDULE_BY_RESOURCES names, each a counted list.
#pragma once

struct FloatingTable;
class QwStream;

// The field number a cluster query names to ask for the floating resources.
constexpr int kClusterFloatingResources = 2800;

// Writes the four lists of the floating resources on the reply; 0 when one
// could not be sent.
int send_floating_resources(QwStream& reply, FloatingTable& floating);
