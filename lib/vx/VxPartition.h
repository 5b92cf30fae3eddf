// The torus partition and base partition records: see vx/VxRecords.h.
#pragma once

#include "vx/VxRecords.h"
