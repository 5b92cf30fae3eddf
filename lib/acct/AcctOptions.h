// What the accounting commands' option reading shares.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstring>

namespace qwacct {

// Whether a word of the command line asks for the short usage: "-?"
// anywhere answers before the options are read.
inline bool asks_for_usage(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) return true;
    return false;
}

// An option's word and the bits it stands for.
struct WordBits {
    const char* word;
    int bits;
};

// The bits of word (compared without regard to case) in table; -1 when
// it is none of its words.
template <std::size_t N>
int word_bits(const char* word, const WordBits (&table)[N]) {
    for (const WordBits& t : table)
        if (strcasecmp(word, t.word) == 0) return t.bits;
    return -1;
}

}  // namespace qwacct
