// Parameter records of requests: the common base CmdParms and the records
// of the external scheduler's start request (StartParms) and of the
// preempt-or-resume request (QwPreemptParms).  Each travels as one record
// by the specification numbers of its field table (record/spec/StepSpecs.h).
//
// A handler decodes the record from the request and then asks
// verify_content() whether it can be acted on; a record that fails the
// check is refused, never acted on in part.
#pragma once

#include <cstdint>

#include "record/Context.h"
#include "record/Element.h"
#include "record/FieldTable.h"
#include "stream/Vector.h"
#include "util/QwString.h"

constexpr QW_Type QW_START_PARMS = static_cast<QW_Type>(90);
constexpr QW_Type QW_PREEMPT_PARMS = static_cast<QW_Type>(91);

// The kind of command a parameter record was made for.
using CmdType = int32_t;

class CmdParms : public FieldRecord<CmdParms> {
public:
    explicit CmdParms(CmdType type = 0) : cmdType(type) {}

    const char* type_name() const override { return "CmdParms"; }
    static const FieldTable<CmdParms>& fields();

    CmdType cmdType;
};

// Start a named step on named machines, optionally with adapter usages:
// entry i of devices, protocols, subsystems, windows and memories together
// describe usage i.  An empty devices vector means no adapter usages.
class StartParms : public FieldRecord<StartParms, CmdParms> {
public:
    explicit StartParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_START_PARMS; }
    const char* type_name() const override { return "StartParms"; }
    static const FieldTable<StartParms>& fields();

    // 1 when the request can be acted on: it gives no adapter usages (devices
    // is empty, whatever the other four vectors hold), or all five
    // adapter-usage vectors hold the same number of entries; 0 otherwise,
    // so that no usage is ever read past the end of a shorter vector.
    int verify_content() override;
    // The number of adapter usages the request gives (the entries of
    // devices); meaningful once verify_content() answered 1.
    int adapterUsageCount() const { return devices.size(); }

    // The base's fields, the table's, then memories (a 64-bit array on
    // the wire).
    int encode(QwStream& stream) override;
    int decode(QW_Specification spec, QwStream& stream) override;
    Element* fetch(QW_Specification spec) override;
    using FieldRecord<StartParms, CmdParms>::fetch;
    int do_insert(QW_Specification spec, Element* value) override;
    int insert(QW_Specification spec, Element* value) override;

    string stepId;
    Vector<string> nodeList;
    Vector<string> devices;
    Vector<string> protocols;
    Vector<string> subsystems;
    Vector<int> windows;
    Vector<unsigned long long> memories;

private:
    int store_memories(Element* value);
};

// Preempt (type 0) or resume (type 1) steps: one step named by stepId, or,
// when stepId is empty, the steps the four lists name.
class QwPreemptParms : public FieldRecord<QwPreemptParms, CmdParms> {
public:
    enum : int32_t { PREEMPT = 0, RESUME = 1 };
    // type before a request set it; verify_content() refuses it.
    static constexpr int32_t TYPE_NOT_SET = -1;

    explicit QwPreemptParms(CmdType type = 0);

    QW_Type sub_type() const override { return QW_PREEMPT_PARMS; }
    const char* type_name() const override { return "QwPreemptParms"; }
    static const FieldTable<QwPreemptParms>& fields();

    // 1 when type is PREEMPT or RESUME; 0 when the request left it unset
    // or gave any other value.
    int verify_content() override;
    int encode(QwStream& stream) override;

    string stepId;
    int32_t type;
    int32_t method;
    Vector<string> userList;
    Vector<string> hostList;
    Vector<string> jobList;
    Vector<string> stepList;
    string extraText;
};
