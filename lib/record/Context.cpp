#include "record/Context.h"

#include <mutex>
#include <unordered_map>

#include "log/Debug.h"
#include "log/QwExcept.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"

namespace {

// Initial-exec: the library is linked, never loaded later, so the depth is
// reached without a call on every record decoded.
__attribute__((tls_model("initial-exec"))) thread_local int decode_depth = 0;

struct FactoryRegistry {
    // Room for every record type from the start: the registrations run in
    // each program's static constructors, and growing the table there
    // rehashed it several times at every start.
    FactoryRegistry() { factories.reserve(256); }
    std::mutex lock;
    std::unordered_map<int32_t, Context::Factory> factories;
};

FactoryRegistry& registry() {
    static FactoryRegistry* instance = new FactoryRegistry;  // lives as long as the process
    return *instance;
}

Context* make_plain_record() { return new Context; }

[[maybe_unused]] const int plain_record_registered = Context::register_factory(QW_CONTEXT, &make_plain_record);

}  // namespace

RecordDepthGuard::RecordDepthGuard() : ok_(decode_depth < QW_MAX_RECORD_DEPTH) { ++decode_depth; }

RecordDepthGuard::~RecordDepthGuard() { --decode_depth; }

Context::Context()
    : ref_count_(0) {}

Context::~Context() {}

int Context::route(QwStream& stream) {
    XDR* xdrs = stream.xdrs();
    if (xdrs->x_op == XDR_ENCODE) {
        if (!route_header(stream)) return 0;
        if (!encode(stream)) return 0;
        int32_t end = QW_SPEC_END_OF_RECORD;
        return xdr_int(xdrs, &end);
    }
    if (xdrs->x_op != XDR_DECODE) return 0;
    RecordDepthGuard depth;
    if (!depth.ok()) return 0;
    if (!route_header(stream)) return 0;
    // Every round takes at least the four bytes of a number, so the loop
    // ends with the input.
    for (;;) {
        int32_t spec = 0;
        if (!xdr_get_int(xdrs, &spec)) return 0;
        if (spec == QW_SPEC_END_OF_RECORD) return 1;
        if (!decode(static_cast<QW_Specification>(spec), stream)) return 0;
    }
}

int Context::encode(QwStream&) { return 1; }

int Context::decode(QW_Specification spec, QwStream& stream) {
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) return 0;
    // A record value lives by its references: hold one across the insert, so
    // that a record nobody keeps goes when it is given back.
    // Every record, and only a record, answers QW_CONTEXT.
    Context* record = value && value->type() == QW_CONTEXT ? static_cast<Context*>(value) : nullptr;
    if (record) record->get_ref(__PRETTY_FUNCTION__);
    int result = insert(spec, value);
    if (record) record->rel_ref(__PRETTY_FUNCTION__);
    return result;
}

Element* Context::fetch(QW_Specification) { return nullptr; }

Element* Context::fetch(const char* name) {
    QW_Specification spec;
    if (!specification_from_name(name, spec)) return nullptr;
    return fetch(spec);
}

int Context::insert(QW_Specification spec, Element* value) {
    int result = Context::do_insert(spec, value);
    if (value) value->deallocate();
    return result;
}

int Context::do_insert(QW_Specification, Element*) { return 0; }

int Context::get_ref(const char*) { return add_ref(); }

int Context::rel_ref(const char*) { return release_ref(type_name(), nullptr); }

int Context::release_ref(const char* kind, const char* name) {
    // The release orders this thread's writes to the record before the
    // deletion that another thread's last release may make.
    int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count < 0) refcount_underflow(kind, name, count);
    if (count == 0) delete this;
    return count;
}

int Context::route_variable(QwStream& stream, QW_Specification spec, const char* caller) {
    int ok = 0;
    if (stream.xdrs()->x_op == XDR_ENCODE) {
        if (Element* value = fetch(spec)) {
            int32_t number = spec;
            ok = xdr_int(stream.xdrs(), &number) && value->route(stream);
            value->deallocate();
        }
    }
    return report_route(spec, caller, ok);
}

int Context::report_route(QW_Specification spec, const char* caller, int ok) {
    if (ok) {
        if (!dprintf_flag_is_set(D_XDR)) return ok;
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                 static_cast<long>(spec), caller ? caller : "");
    } else {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), specification_name(spec), static_cast<long>(spec),
                 caller ? caller : "");
    }
    return ok;
}

int Context::register_factory(QW_Type code, Factory factory) {
    FactoryRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (factory) {
        r.factories[code] = factory;
    } else {
        r.factories.erase(code);
    }
    return 1;
}

Context* Context::allocate_context(QW_Type code) {
    Factory factory = nullptr;
    {
        FactoryRegistry& r = registry();
        std::lock_guard<std::mutex> hold(r.lock);
        auto it = r.factories.find(code);
        if (it != r.factories.end()) factory = it->second;
    }
    return factory ? factory() : nullptr;
}
