// The node daemon's request records: the central manager's reply to the
// adapter report, and the steps and machine records a peer sends it (made
// by the node's own factories).  The first byte picks the request.
#include "FuzzSupport.h"
#include "steps/StartdMachine.h"
#include "orders/StartdMachineLink.h"
#include "record/Element.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (install_node_factories(), true);
    (void)installed;
    fuzz::quiet_log().clear();
    if (size == 0) return 0;
    fuzz::InputStream in(data + 1, size - 1);
    switch (data[0] % 2) {
        case 0:
            check_adapter_report_reply(in.stream, 0, 0, nullptr);
            break;
        default: {
            Element* e = nullptr;
            if (Element::route_decode(in.stream, e)) Element::discard(e);
            break;
        }
    }
    return 0;
}
