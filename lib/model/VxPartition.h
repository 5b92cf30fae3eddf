// The torus partition and base partition records live with the other torus
// records in vx/.
#pragma once

#include "vx/VxPartition.h"
