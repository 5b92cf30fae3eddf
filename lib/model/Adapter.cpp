#include "model/Adapter.h"

namespace {

Context* make_adapter() { return new QwAdapter; }

[[maybe_unused]] const int adapter_factory_registered = Context::register_factory(QW_ADAPTER, &make_adapter);

}  // namespace

QwAdapter::~QwAdapter() {}

const FieldTable<QwAdapter>& QwAdapter::fields() {
    static const FieldTable<QwAdapter> table{
        field(QW_AdapterName, static_cast<string QwAdapter::*>(&QwAdapter::name_)),
        field(QW_AdapterInterfaceName, &QwAdapter::interface_name),
        field(QW_AdapterInterfaceAddress, &QwAdapter::interface_address),
        field(QW_AdapterInterfaceNetmask, &QwAdapter::interface_netmask),
        field(QW_AdapterNetworkType, &QwAdapter::network_type),
        field(QW_AdapterNetworkId, &QwAdapter::network_id),
        field(QW_AdapterLogicalId, &QwAdapter::logical_id),
        field(QW_AdapterPortNumber, &QwAdapter::port_number),
        field(QW_AdapterType, &QwAdapter::adapter_type),
        field(QW_AdapterMcmId, &QwAdapter::mcm_id),
    };
    return table;
}

int QwAdapter::matches(Element* key) {
    if (!key || key->type() != QW_STRING) return 0;
    string text;
    key->to_string(text);
    return text == name_ ? 1 : 0;
}
