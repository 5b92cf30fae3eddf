/*
 * Formats a printf-style report of a broken invariant, logs it under D_ALWAYS with the file and
 * line the calling thread stored, and aborts if that thread asked for it; refcount_underflow logs
 * and aborts in every case.
 */
#include "log/QwExcept.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "log/Debug.h"

thread_local const char* _qwexcept_File = nullptr;
thread_local int _qwexcept_Line = 0;
thread_local int _qwexcept_Exit = 0;

void qwexcept(const char* fmt, ...) {
    const char* file = _qwexcept_File ? _qwexcept_File : "(unknown file)";
    int line = _qwexcept_Line;
    bool leave = _qwexcept_Exit != 0;

    char small[512];
    std::unique_ptr<char[]> big;
    const char* text = small;
    small[0] = '\0';
    if (fmt) {
        va_list ap, again;
        va_start(ap, fmt);
        // The first vsnprintf uses up ap, so the second pass over a long message needs its own
        // copy.
        va_copy(again, ap);
        int n = std::vsnprintf(small, sizeof small, fmt, ap);
        // vsnprintf answers the length without the terminator: 511 characters fit in small, while
        // 512 do not and get a buffer of 513 bytes.
        if (n >= static_cast<int>(sizeof small)) {
            big.reset(new char[static_cast<std::size_t>(n) + 1]);
            std::vsnprintf(big.get(), static_cast<std::size_t>(n) + 1, fmt, again);
            text = big.get();
        } else if (n < 0) {
            small[0] = '\0';
        }
        va_end(again);
        va_end(ap);
    }
    std::size_t length = std::strlen(text);
    // The length test comes first so that an empty message does not read text[-1].
    const char* newline = (length && text[length - 1] == '\n') ? "" : "\n";
    dprintfx(D_ALWAYS, "Internal error at %s, line %d: %s%s", file, line, text, newline);
    if (leave) std::abort();
}

void refcount_underflow(const char* kind, const char* name, int count) {
    dprintfx(D_ALWAYS, "Reference count of %s %s fell below zero (%d).\n", kind ? kind : "record",
             name ? name : "NULL", count);
    std::abort();
}
