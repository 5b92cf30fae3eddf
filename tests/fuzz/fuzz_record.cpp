// The record framing: any element or record a peer may send, read the way
// every daemon reads its requests, and the vectors of elements and records.
#include "FuzzSupport.h"
#include "record/Element.h"
#include "record/Context.h"
#include "stream/Vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log().clear();
    {
        fuzz::InputStream in(data, size);
        Element* e = nullptr;
        if (Element::route_decode(in.stream, e)) Element::discard(e);
    }
    {
        fuzz::InputStream in(data, size);
        Vector<Element*> values;
        values.route(in.stream);
        for (int i = 0; i < values.size(); ++i) Element::discard(values[i]);
    }
    {
        fuzz::InputStream in(data, size);
        Vector<Context*> records;
        records.route(in.stream);
        for (int i = 0; i < records.size(); ++i) Element::discard(records[i]);
    }
    return 0;
}
