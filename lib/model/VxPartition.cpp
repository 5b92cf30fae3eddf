/*
 * Logs the reference counting of one record kind under D_REFCOUNT and lets another answer two of
 * its fields by name, passing other names on to the base class.
 */
#include "model/VxPartition.h"
#include <strings.h>

#include "log/Debug.h"

int VxPartition::get_ref(const char* label) {
    string name = id;
    int count = add_ref();
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "+REF(VxPartition): %s: count incremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

int VxPartition::rel_ref(const char* label) {
    // Taken before the release, because release_ref deletes the record when the count reaches zero
    // and the log line still needs its name.
    string name = id;
    int count = release_ref("VxPartition", name.chars());
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "-REF(VxPartition): %s: count decremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

Element* VxBP::fetch(const char* name) {
    if (!name) return nullptr;
    if (strcasecmp(name, "Memory") == 0) return Element::allocate_int64(real_memory);
    if (strcasecmp(name, "Name") == 0) return Element::allocate_string(id);
    return Context::fetch(name);
}
