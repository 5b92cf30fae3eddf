// Null-terminated word lists (as the command-line readers make them) into
// the library's vectors.
#pragma once

#include "stream/Vector.h"
#include "util/QwString.h"

// The words of a null-terminated list into out, which is emptied first; a
// null list leaves out empty.
void copy_words(Vector<string>& out, char** words);
