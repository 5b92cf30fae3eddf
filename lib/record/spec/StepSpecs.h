// Specification rows of the job, step, step-variable, reservation, node,
// task and command-parameter records.
// Rows: ROW(enumerator, number, "Name") \ -- see record/Specification.h.
#pragma once

#define QW_STEP_SPECIFICATIONS(ROW)
