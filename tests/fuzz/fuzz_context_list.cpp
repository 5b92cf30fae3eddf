// Context lists as they travel inside machine and step records: each list
// update mode, the fast path, and a list that already holds an element.
#include "FuzzSupport.h"
#include "model/Adapter.h"
#include "model/Node.h"
#include "record/ContextList.h"

namespace {

template <class T>
void decode_list(const uint8_t* data, size_t size, bool holds_one) {
    for (int mode : {0, 1, 2}) {
        fuzz::InputStream in(data, size);
        in.stream.set_list_update_mode(mode);
        ContextList<T> list;
        typename ContextList<T>::cursor_t cursor = nullptr;
        if (holds_one) list.insert_last(new T, cursor);
        list.route(in.stream);
    }
    fuzz::InputStream in(data, size);
    ContextList<T> list;
    list.routeFastPath(in.stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log().clear();
    if (size == 0) return 0;
    // The first byte picks the list; the rest is the list's encoding.
    const bool holds_one = data[0] & 1;
    switch ((data[0] >> 1) % 2) {
        case 0: decode_list<QwAdapter>(data + 1, size - 1, holds_one); break;
        default: decode_list<Node>(data + 1, size - 1, holds_one); break;
    }
    return 0;
}
