/*
 * Walks the chain from this record onward, skipping other severities and flushing after each
 * printed line.
 */
#include "util/QwError.h"

#include <cstdio>

void QwError::explain(int severity, int) const {
    for (const QwError* e = this; e; e = e->next_) {
        if (e->severity_ != severity) continue;
        std::FILE* out = severity == 0 ? stdout : stderr;
        std::fprintf(out, "%s\n", e->text_.c_str());
        std::fflush(out);
    }
}
