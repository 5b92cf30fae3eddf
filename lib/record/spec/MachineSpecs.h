// Specification rows of the machine, adapter and processor records.
// Rows: ROW(enumerator, number, "Name") \ -- see record/Specification.h.
#pragma once

#define QW_MACHINE_SPECIFICATIONS(ROW)
