// Records: reference-counted elements made of fields that travel by
// specification number.
//
// Wire form of a record (Context::route):
//
//     type code      XDR integer, the record's sub_type()
//     fields         what encode() writes: for each field its specification
//                    number (XDR integer) and then its value, normally an
//                    element (a context list writes its own sequence, see
//                    record/ContextList.h)
//     end            the XDR integer QW_SPEC_END_OF_RECORD (0)
//
// The decoder reads specification numbers and hands each to decode(spec,
// stream) until it reads the end number; a record that ends before its end
// number fails, so a truncated record never passes as complete.  Records
// nest (a field may be a record), and decoding refuses to nest deeper than
// QW_MAX_RECORD_DEPTH so that hostile input cannot exhaust the stack.
//
// The reference count: get_ref and rel_ref change it atomically (a record
// holds no lock object of its own, so that a record costs its fields); a count that falls below zero is a broken invariant and
// ends the process after one log line; a count that reaches zero deletes the
// record.  A record is never freed by deallocate().
//
// Record kinds: a kind registers a factory for its type code
// (Context::register_factory); allocate_context(code) makes a new, empty
// record of a code, which is how decoders create the records they receive.
// A kind that lets a program substitute its own subclass (Machine::_allocFcn
// and the like) registers a factory that calls its hook.
#pragma once

#include <atomic>
#include <cstdint>

#include "record/Element.h"
#include "record/Specification.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/QwString.h"

class QwStream;
class NameRef;

// How deep records may nest inside one another on decode.
constexpr int QW_MAX_RECORD_DEPTH = 64;

class Context : public Element {
public:
    using Factory = Context* (*)();

    Context();
    ~Context() override;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    QW_Type type() const override { return QW_CONTEXT; }
    QW_Type sub_type() const override { return QW_CONTEXT; }
    // A record goes when its last reference is released, never here.
    void deallocate() override {}
    // The framed wire form described above.
    int route(QwStream& stream) override;
    void clear() override {}

    virtual const char* type_name() const { return "Context"; }
    // Writes the record's fields; a record without fields writes none.
    virtual int encode(QwStream& stream);
    // Reads the value that follows spec and delivers it to insert(spec,
    // value).  A record value that insert does not keep a reference on is
    // freed.  Answers what insert answered (0 for a field the record does
    // not have), or 0 when no value could be read.
    virtual int decode(QW_Specification spec, QwStream& stream);
    // A new element holding the field's value (free it with deallocate), or
    // null for a field the record does not have.
    virtual Element* fetch(QW_Specification spec);
    // Whether encoding may write the field's member straight to the stream
    // instead of going through fetch; never for a record without a field
    // table.
    virtual bool plain_field(QW_Specification) { return false; }
    // The field of that specification name, through fetch(spec); null for
    // an unknown name.
    virtual Element* fetch(const char* name);
    // Context::do_insert (not through the virtual table), then the value's
    // deallocate(); answers what do_insert answered.
    virtual int insert(QW_Specification spec, Element* value);
    // Stores the value into the field; 0 for a field the record does not
    // have.  The value stays the caller's.
    virtual int do_insert(QW_Specification spec, Element* value);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    // A record without a fast path sends and reads nothing and succeeds.
    virtual int routeFastPath(QwStream&) { return 1; }
    virtual Element* fetch_reference(NameRef*) { return nullptr; }
    // The label is for records that trace their counts; both answer the new
    // count.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    // The count, read without the lock.
    virtual int display_ref() { return ref_count_.load(std::memory_order_relaxed); }
    virtual void contextLock() {}
    virtual void contextReadLock() {}
    virtual void contextUnLock() {}

    // Writes spec and the element that fetch(spec) gives, then frees the
    // element.  Logs the outcome under D_XDR (success) or as catalogue
    // message 31/2 (failure), naming caller, which should be the calling
    // function's full signature (__PRETTY_FUNCTION__).  A field that fetch
    // does not give fails without writing anything.
    int route_variable(QwStream& stream, QW_Specification spec, const char* caller);
    // The outcome lines of route_variable, for a field that was written
    // some other way.  Answers ok.
    static int report_route(QW_Specification spec, const char* caller, int ok);

    // ---- record kinds ----

    // Registers the factory of a type code (replacing an earlier one); a
    // null factory removes the code.  Answers 1.
    static int register_factory(QW_Type code, Factory factory);
    // A new, empty record of the code, with a reference count of 0; null for
    // a code without a factory (or whose factory made nothing).
    static Context* allocate_context(QW_Type code);

protected:
    // One more reference, atomically; answers the new count.
    int add_ref() { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The release: subtracts one atomically; below zero logs
    // one line naming kind and name (null: "NULL") and aborts; zero deletes
    // the record.  Answers the new count.
    int release_ref(const char* kind, const char* name);

    std::atomic<int32_t> ref_count_;
};

// Counts the records being decoded on this thread; a decoder that would go
// deeper than QW_MAX_RECORD_DEPTH finds ok() false and fails.
class RecordDepthGuard {
public:
    RecordDepthGuard();
    ~RecordDepthGuard();
    RecordDepthGuard(const RecordDepthGuard&) = delete;
    RecordDepthGuard& operator=(const RecordDepthGuard&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};
