// The consumable resources the central manager schedules by: the names of
// the cluster's SCHEDULE_BY_RESOURCES list, copied when the configuration is
// read (and read again), so that the scheduler, the machine records and the
// queries ask a copy that no re-read changes under them.
//
// A list that names nothing means every consumable resource is scheduled
// by; the processors are then not consumable on any machine.
#pragma once

#include <string>
#include <vector>

#include "stream/Vector.h"
#include "util/QwString.h"

// Puts a new list in force (what the configuration names, in its order).
void set_cm_scheduled_resources(std::vector<std::string> names);
void set_cm_scheduled_resources_from(const Vector<string>& names);
// A copy of the list in force.
std::vector<std::string> cm_scheduled_resources();

// Whether "ConsumableCpus" is in the list (compared exactly).
bool schedules_by_consumable_cpus();
// Whether a request for the resource counts: the list is empty or names it
// (compared without regard to case).
bool cm_schedules_by(const std::string& resource);
bool cm_schedules_by(const char* resource);
