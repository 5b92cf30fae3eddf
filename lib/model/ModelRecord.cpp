/*
 * Turns bit sets into text and back and logs refused field numbers, for the bit-set handling and
 * strict decoding of ModelRecord.
 */
#include "model/ModelRecord.h"

string bit_set_text(const BitVector& bits) { return static_cast<string>(bits); }

int bit_set_from_text(const string& text, BitArray& out) {
    const int n = text.length();
    const char* chars = text.chars();
    for (int i = 0; i < n; ++i) {
        if (chars[i] != '0' && chars[i] != '1') return 0;
    }
    // Built aside and assigned last; "101" gives three bits with 0 and 2 set.
    BitArray bits(n, 0);
    for (int i = 0; i < n; ++i) {
        if (chars[i] == '1') bits.set(i);
    }
    out = bits;
    return 1;
}

int unknown_specification(const char* kind, QW_Specification spec, const char* caller) {
    dprintfx(D_ALWAYS, "%s: %s (%d) is not a field of %s; the record is refused.\n", caller ? caller : "",
             specification_name(spec), static_cast<int>(spec), kind ? kind : "the record");
    return 0;
}
