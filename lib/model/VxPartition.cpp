#include "model/VxPartition.h"

#include "log/Debug.h"

int VxPartition::get_ref(const char* label) {
    string name = id;
    ref_lock_.p();
    int count = ref_count_.fetch_add(1, std::memory_order_relaxed) + 1;
    ref_lock_.v();
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "+REF(VxPartition): %s: count incremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}

int VxPartition::rel_ref(const char* label) {
    string name = id;
    int count = release_ref("VxPartition", name.chars());
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        dprintfx(D_REFCOUNT, "-REF(VxPartition): %s: count decremented to %d, label %s.\n", name.chars(), count,
                 label ? label : "NULL");
    }
    return count;
}
