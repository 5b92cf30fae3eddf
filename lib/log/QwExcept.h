// Reporting of broken internal invariants.
//
//     _qwexcept_File = __FILE__; _qwexcept_Line = __LINE__; _qwexcept_Exit = 1;
//     qwexcept("Step %s not in group class queue.", id);
//
// or, the same in one line, QWEXCEPT("Step %s not in group class queue.", id).
// The place and the exit request belong to the calling thread, so reports of
// two threads never borrow each other's file and line.
#pragma once

// Source file and line of the report, and whether it ends the process.
extern thread_local const char* _qwexcept_File;
extern thread_local int _qwexcept_Line;
extern thread_local int _qwexcept_Exit;

// Logs the message with the source file and line under D_ALWAYS; then, when
// _qwexcept_Exit is nonzero, aborts the process.  Returns otherwise.
void qwexcept(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define QWEXCEPT(...)                                                               \
    (_qwexcept_File = __FILE__, _qwexcept_Line = __LINE__, _qwexcept_Exit = 1, \
     qwexcept(__VA_ARGS__))

// A record's reference count fell below zero: logs one D_ALWAYS line naming
// the kind of record (MACHINE, STEP ...), its name and the count, and aborts.
[[noreturn]] void refcount_underflow(const char* kind, const char* name, int count);
