// Reports over the central manager's machines and queues: the machine walks
// (cm::send_status, cm::send_cluster_status), the waiting-queue positions
// (cm::update_queue_info, cm::set_queue_info) and the D_QUEUE dumps
// (cm::show_queues, cm::show_queues_usergroup), all declared with the
// process object in CentralManager.h.
//
// The dump lines, each logged under D_QUEUE, every header followed by one
// "\t\t\tFound step <id>" line per step of its tree, in tree order:
//
//     \t\tUser <user> class <class> queued queue
//     \t\tUser <user> class <class> not queued queue
//     \t\tGroup <group> class <class> queued queue
//     \t\tGroup <group> class <class> not queued queue
//     \t\tClass <class> waiting queue          (show_queues only)
//     \t\tClass <class> not queued queue       (show_queues only)
#pragma once

#include "state/cmState.h"
