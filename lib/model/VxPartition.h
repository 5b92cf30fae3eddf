// A torus partition, as far as the records that refer to it need it: its
// identifier and its traced reference count.  A reservation or a step that
// holds a partition holds one reference on it.
//
// With D_REFCOUNT enabled every change writes, under D_REFCOUNT,
// "+REF(VxPartition): ..." / "-REF(VxPartition): ..." with the identifier
// (copied before the change), the new count and the label or "NULL".
#pragma once

#include "record/Context.h"
#include "record/Element.h"
#include "util/QwString.h"

constexpr QW_Type QW_VX_PARTITION = static_cast<QW_Type>(135);

class VxPartition : public Context {
public:
    VxPartition() = default;
    explicit VxPartition(const string& partition_id) : id(partition_id) {}

    QW_Type sub_type() const override { return QW_VX_PARTITION; }
    const char* type_name() const override { return "VxPartition"; }

    // A string element of the identifier.
    virtual Element* key() { return Element::allocate_string(id); }
    // Arriving partitions are never matched to held ones.
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    // Whether the two partitions share torus resources: here, whether they
    // are the same partition (one identifier).
    virtual bool overlapWith(VxPartition* other) const {
        return other && (other == this || (id.length() > 0 && other->id == id));
    }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    string id;
};

// A base partition of the torus machine, as far as a step's torus
// requirements ask about it: its identifier and the memory of each of its
// c-nodes.  A requirement names them "Name" and "Memory" (megabytes).
class VxBP : public Context {
public:
    VxBP() = default;
    VxBP(const string& bp_id, int64_t memory_mb) : id(bp_id), real_memory(memory_mb) {}

    const char* type_name() const override { return "VxBP"; }
    int64_t get_real_memory() const { return real_memory; }
    Element* fetch(const char* name) override;
    using Context::fetch;

    string id;
    int64_t real_memory = 0;
};

