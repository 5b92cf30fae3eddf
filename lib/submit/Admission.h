// Whether the cluster's configuration can ever run a job's steps for its
// owner: the scheduling daemon asks before it takes a job, so that a step
// no machine could run is refused at submission instead of waiting for
// ever.
//
// A step is refused when
//   - its class is kept from the owner by the class stanza's include_users
//     or exclude_users ("Class "c" is not valid for user "u".");
//   - its group is kept from the owner by the group stanza's include_users
//     or exclude_users ("Group "g" is not valid for user "u".");
//   - no machine stanza (the "default" one among them) offers its class,
//     while some machine stanza offers a class at all;
//   - it asks for more nodes at least than the administration file has
//     machines that run a node daemon (when it names any).
// The stanzas are those of the last configuration read.
#pragma once

#include <string>

class Job;

// Why the job cannot be taken, naming the step; empty when every step may
// run.
std::string job_not_admitted(Job& job, const std::string& owner);
