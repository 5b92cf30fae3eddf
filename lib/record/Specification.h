// Specification numbers: the numbers by which the fields of records travel
// on the wire and are fetched.  Every number the library knows is listed ONCE
// below, with its name; a record kind that adds fields adds its rows here.
// The names are what logs print and what fetch by name looks up.
#pragma once

#include <cstdint>

// Each row: a specification's enumerator, number and name.  The rows of each
// record family live in a header of their own (record/spec/*.h) so that a
// family adds its fields without touching the others; this table joins them.
#include "record/spec/MachineSpecs.h"
#include "record/spec/StepSpecs.h"
#include "record/spec/RequestSpecs.h"
#include "record/spec/PrioSpecs.h"

#define QW_SPECIFICATION_TABLE(ROW)                                           \
    /* The end of a record's field sequence (see Context::route). */          \
    ROW(QW_SPEC_END_OF_RECORD, 0, "EndOfRecord")                              \
    /* Context lists. */                                                      \
    ROW(QW_ContextListElements, 5001, "ContextListElements")                  \
    ROW(QW_ContextListUpdateMode, 5002, "ContextListUpdateMode")              \
    ROW(QW_ContextListOwnership, 5003, "ContextListOwnership")                \
    ROW(QW_ContextListAuxiliary, 5004, "ContextListAuxiliary")                \
    /* Lists of machines with their status records. */                        \
    ROW(QW_AttributedListElements, 2001, "AttributedListElements")            \
    ROW(QW_AttributedListMerge, 2002, "AttributedListMerge")                  \
    ROW(QW_AttributedListLocate, 2003, "AttributedListLocate")                \
    QW_MACHINE_SPECIFICATIONS(ROW)                                            \
    QW_STEP_SPECIFICATIONS(ROW)                                               \
    QW_REQUEST_SPECIFICATIONS(ROW)                                            \
    QW_PRIO_SPECIFICATIONS(ROW)

#define QW_SPECIFICATION_ENUMERATOR(id, number, text) id = number,
enum QW_Specification : int32_t { QW_SPECIFICATION_TABLE(QW_SPECIFICATION_ENUMERATOR) };
#undef QW_SPECIFICATION_ENUMERATOR

// The name of a specification; "UnknownSpecification" for a number that is
// not in the table.
const char* specification_name(QW_Specification spec);

// Finds the specification of that name (exact text): true and spec set, or
// false (spec untouched) when no specification has it.
bool specification_from_name(const char* name, QW_Specification& spec);
