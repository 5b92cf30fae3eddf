/*
 * Copies C-style word lists into the library's own string vectors.
 */
#include "stream/Words.h"

void copy_words(Vector<string>& out, char** words) {
    out.clear();
    for (int i = 0; words && words[i]; ++i) out.insert(string(words[i]));
}
