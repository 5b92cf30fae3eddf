// ContextList<Object>: a list of records that is itself a record.
//
// Flags:
//   ownership      when non-zero, clearList deletes each element it removes;
//   auxiliary      carried on the wire and answered by fetch, read by nothing;
//   refcounting    the list takes a reference on each element it appends and
//                  releases one on each element it removes without deleting.
// A new list owns its elements, has auxiliary 1 and counts references.
//
// Size: a list is 40 bytes, empty or not.  The auxiliary value, which peers
// send and the list sends back as it came, keeps all 32 bits and sits in the
// record base's tail; the links are a UiChain (no cursor of its own, no
// virtual functions); ownership and the received ownership, flags that hold
// 0, 1 or 2, are kept in a byte and in 16 bits: a value beyond them is kept
// as the nearest that fits, so it keeps its sign and stays non-zero.
//
// Tagged form (encode; framed by Context::route):
//     [5004, integer element: auxiliary value]
//     5003, integer element: ownership value
//     5002, integer element: the stream's list update mode
//     5001, then for each element that enableRoute(): its key() element and
//           the element itself (type code and framed fields),
//     the end marker: the string element ".end of context list."
// Fast path (routeFastPath): bare XDR integers: [auxiliary value],
// ownership value, update mode, the number of elements, then for each its
// key element, its sub_type() and its own fast-path body.
//
// The auxiliary value travels unless the calling thread's peer machine last
// reported a protocol version of 99 or lower.  The values sent for the flags
// follow the stream's ownership and auxiliary settings: 0 sends 0, 2 the
// list's own flag, anything else 1; while a list encodes, the stream's
// auxiliary setting is 2, so lists nested in its elements send their own.
//
// On receipt the update mode decides: 0 empties the list first, 1 updates in
// place the first element whose matches(key) answers non-zero and appends
// the others, anything else appends.  The mode a list receives ends with its
// decoding (tagged and fast path alike) and never reaches the enclosing one.
//
// What a receiver trusts of the sender:
//   - only records of its own element type are taken; any other type code
//     fails the decoding;
//   - the ownership flag that arrives never decides what the receiving list
//     deletes: the list keeps its own ownership flag, and the value received
//     is kept aside (received_ownership()) for the holder to look at;
//   - a tagged element sequence must end with its end marker: a sequence
//     cut short fails, it never passes as complete;
//   - counts are checked against the stream's limits and what remains.
// A failed decoding keeps the elements appended or updated before it; an
// element whose own decoding failed is freed, never appended.
//
// Object must offer key(), matches(Element*), enableRoute(), route,
// routeFastPath, sub_type(), contextReadLock/contextUnLock, get_ref/rel_ref
// and a virtual destructor.  The list has no lock: its holder serializes
// every change and every routing of it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "log/Debug.h"
#include "record/Context.h"
#include "record/Element.h"
#include "record/RouteRequest.h"
#include "record/Specification.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "util/UiList.h"

namespace context_list_detail {

// The text that ends a tagged element sequence.
constexpr const char* END_MARKER = ".end of context list.";

// The name of Object as the compiler spells it.
template <class Object>
const std::string& object_name() {
    static const std::string name = [](const std::string& pretty) {
        const std::string mark = "Object = ";
        std::string::size_type at = pretty.find(mark);
        if (at == std::string::npos) return std::string("?");
        at += mark.size();
        std::string::size_type end = pretty.find_first_of(";]", at);
        return pretty.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }(__PRETTY_FUNCTION__);
    return name;
}

// "<signature> [with Object = <name>]": the label of a list operation.
template <class Object>
std::string signature(const char* text) {
    return std::string(text) + " [with Object = " + object_name<Object>() + "]";
}

// value, or the nearest that Small holds.
template <class Small>
Small narrow(int32_t value) {
    constexpr int32_t low = std::numeric_limits<Small>::min();
    constexpr int32_t high = std::numeric_limits<Small>::max();
    return static_cast<Small>(value < low ? low : value > high ? high : value);
}

// The value sent for a flag under a stream setting.
inline int32_t flag_value(int setting, int32_t own) {
    if (setting == 0) return 0;
    if (setting == 2) return own;
    return 1;
}

// Whether the auxiliary flag travels to and from the calling thread's peer.
inline bool auxiliary_travels() {
    RouteRequest* request = RouteRequest::of_calling_thread();
    const std::optional<int> version = request ? request->peer_version() : std::nullopt;
    return !version || *version > 99;
}

// The answer of auxiliary_travels() for the outermost list this thread is
// encoding: the lists nested in its elements (a job's steps, each step's
// machines) take it from there instead of finding the peer again.
struct EncodingPeer {
    int depth = 0;
    bool travels = true;
};
inline EncodingPeer& encoding_peer() {
    thread_local EncodingPeer peer;
    return peer;
}
class AuxiliaryScope {
public:
    AuxiliaryScope() : peer_(encoding_peer()) {
        if (peer_.depth++ == 0) peer_.travels = auxiliary_travels();
    }
    ~AuxiliaryScope() { --peer_.depth; }
    AuxiliaryScope(const AuxiliaryScope&) = delete;
    AuxiliaryScope& operator=(const AuxiliaryScope&) = delete;
    bool travels() const { return peer_.travels; }

private:
    EncodingPeer& peer_;
};

// Holds an answer of auxiliary_travels() for every list the calling thread
// encodes while it lasts: an answer made of many records finds its peer
// once, and every thread that makes records of one answer encodes them for
// the same answer.  Inside a list already being encoded it changes nothing.
class AuxiliaryAnswer {
public:
    explicit AuxiliaryAnswer(bool travels) : peer_(encoding_peer()) {
        if (peer_.depth++ == 0) peer_.travels = travels;
    }
    ~AuxiliaryAnswer() { --peer_.depth; }
    AuxiliaryAnswer(const AuxiliaryAnswer&) = delete;
    AuxiliaryAnswer& operator=(const AuxiliaryAnswer&) = delete;

private:
    EncodingPeer& peer_;
};

// Writes spec and an integer element holding value (the element's bytes:
// its type code and the value).
inline int route_pair(QwStream& stream, QW_Specification spec, int32_t value) {
    int32_t number = spec;
    if (!xdr_int(stream.xdrs(), &number)) return 0;
    return plain_wire::encode(stream, value);
}

// Writes the string element of the end marker.
inline int route_end_marker(QwStream& stream) {
    static const string marker(END_MARKER);
    return plain_wire::encode(stream, const_cast<string&>(marker));
}

// Writes an element's key element: through route_key when the kind has one
// (it writes the key's bytes without making an element), else key().
template <class Object>
auto route_key(Object* element, QwStream& stream, int) -> decltype(element->route_key(stream)) {
    return element->route_key(stream);
}
template <class Object>
int route_key(Object* element, QwStream& stream, long) {
    Element* key = element->key();
    const int result = key ? key->route(stream) : 0;
    if (key) key->deallocate();
    return result;
}

// Reads one element and takes its integer; a value that is not an integer
// fails.
inline int read_integer(QwStream& stream, int32_t& out) {
    // An integer, the common case, is read without an element.
    if (const uint8_t* at = plain_wire::take_coded(stream, QW_INTEGER, 8)) {
        out = static_cast<int32_t>(xdr_detail::load_be32(at));
        return 1;
    }
    Element* element = nullptr;
    if (!Element::route_decode(stream, element)) return 0;
    int value = 0;
    int ok = element->to_int(value);
    Element::discard(element);
    if (ok) out = value;
    return ok;
}

inline bool is_end_marker(Element* key) {
    if (key->type() != QW_STRING) return false;
    string text;
    key->to_string(text);
    return std::strcmp(text.chars(), END_MARKER) == 0;
}

// The smallest fast-path element on the wire: a key element (type code and
// a four-byte value) and the element's type code.
constexpr uint32_t FAST_PATH_MIN_ELEMENT = 12;

}  // namespace context_list_detail

template <class Object>
class ContextList : public Context {
public:
    using cursor_t = typename UiChain<Object>::cursor_t;

    ContextList() : auxiliary_(1), ownership_(1), refcounting_(true), received_ownership_(-1) {}
    ~ContextList() override { clearList(); }

    // ---- flags ----
    int32_t ownership() const { return ownership_; }
    void set_ownership(int32_t value) { ownership_ = context_list_detail::narrow<int8_t>(value); }
    int32_t auxiliary() const { return auxiliary_; }
    void set_auxiliary(int32_t value) { auxiliary_ = value; }
    bool refcounting() const { return refcounting_; }
    void set_refcounting(bool value) { refcounting_ = value; }
    // The ownership value the last decoding received; -1 before any.
    int32_t received_ownership() const { return received_ownership_; }

    // The elements, in list order.
    UiChain<Object>& list() { return list_; }
    int count() const { return list_.get_count(); }

    // Takes the elements off the front until the list is empty: each goes to
    // actionOnDelete, then is deleted when the list owns its elements
    // (whatever the reference counting), else released when the list counts
    // references.
    void clearList() {
        static const std::string label = context_list_detail::signature<Object>(
            "void ContextList<Object>::clearList()");
        while (Object* element = list_.delete_first()) {
            actionOnDelete(element);
            if (ownership_) {
                delete element;
            } else if (refcounting_) {
                element->rel_ref(label.c_str());
            }
        }
    }

    // Takes every element off the list, releasing a reference on each when
    // the list counts references but never deleting one itself; the cursor
    // ends null.
    void destroy(cursor_t& cursor) {
        static const std::string label = context_list_detail::signature<Object>(
            "void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&)");
        while (Object* element = list_.delete_first()) {
            actionOnDelete(element);
            if (refcounting_) element->rel_ref(label.c_str());
        }
        list_.destroy(cursor);
        cursor = nullptr;
    }

    // Appends at the tail and leaves cursor on the new link.
    void insert_last(Object* element, cursor_t& cursor) {
        static const std::string label = context_list_detail::signature<Object>(
            "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)");
        list_.insert_last(element, cursor);
        if (!element) return;
        actionOnInsert(element);
        if (refcounting_) element->get_ref(label.c_str());
    }

    // ---- routing ----

    int route(QwStream& stream) override {
        if (stream.xdrs()->x_op != XDR_DECODE) return Context::route(stream);
        const int saved_mode = stream.list_update_mode();
        int result = Context::route(stream);
        stream.set_list_update_mode(saved_mode);
        return result;
    }

    int encode(QwStream& stream) override {
        using namespace context_list_detail;
        const AuxiliaryScope scope;
        const bool aux = scope.travels();
        const int saved_aux = stream.auxiliary_setting();
        stream.set_auxiliary_setting(2);
        int result = 1;
        if (aux) result = route_flag(stream, QW_ContextListAuxiliary, saved_aux, auxiliary_);
        if (result)
            result = route_flag(stream, QW_ContextListOwnership, stream.ownership_setting(), ownership_);
        if (result) result = route_pair(stream, QW_ContextListUpdateMode, stream.list_update_mode());
        if (result) {
            int32_t number = QW_ContextListElements;
            result = xdr_int(stream.xdrs(), &number);
        }
        cursor_t cursor = nullptr;
        while (result) {
            Object* element = list_.next(cursor);
            if (!element) break;
            if (!element->enableRoute()) continue;
            result = route_key(element, stream, 0);
            if (!result) break;
            element->contextReadLock();
            result = element->route(stream);
            element->contextUnLock();
        }
        if (result) result = route_end_marker(stream);
        stream.set_auxiliary_setting(saved_aux);
        return result ? 1 : 0;
    }

    int decode(QW_Specification spec, QwStream& stream) override {
        switch (spec) {
        case QW_ContextListUpdateMode: {
            int32_t mode = 0;
            if (!context_list_detail::read_integer(stream, mode)) return 0;
            stream.set_list_update_mode(mode);
            if (mode == 0) clearList();
            return 1;
        }
        case QW_ContextListOwnership:
            // Kept aside: what arrives never decides what this list deletes.
            return read_received_ownership(stream);
        case QW_ContextListElements:
            return decode_elements(stream);
        case QW_ContextListAuxiliary:
            // An integer, the common case, is stored as insert stores it;
            // any other element goes the general way.
            if (const uint8_t* at = plain_wire::take_coded(stream, QW_INTEGER, 8)) {
                auxiliary_ = static_cast<int32_t>(xdr_detail::load_be32(at));
                return 1;
            }
            return Context::decode(spec, stream);
        default:
            return Context::decode(spec, stream);
        }
    }

    int routeFastPath(QwStream& stream) override {
        switch (stream.xdrs()->x_op) {
        case XDR_ENCODE: return encodeFastPath(stream);
        case XDR_DECODE: return decodeFastPath(stream);
        default: return 0;
        }
    }

    // ---- fields ----

    // Final: encoding writes the flags that fetch answers without it.
    Element* fetch(QW_Specification spec) final {
        switch (spec) {
        case QW_ContextListOwnership: return Element::allocate_int(ownership_);
        case QW_ContextListAuxiliary: return Element::allocate_int(auxiliary_);
        default:
            dprintfx(D_ALWAYS | D_NLS, 32, 7, "%s: 2539-591 %s (%d) not recognized by fetch()\n",
                     dprintf_command(), specification_name(spec), static_cast<int>(spec));
            return nullptr;
        }
    }

    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(QW_Specification spec, Element* value) override {
        static const std::string label = context_list_detail::signature<Object>(
            "int ContextList<Object>::insert(QW_Specification, Element*)");
        switch (spec) {
        case QW_ContextListOwnership:
            if (value) {
                int32_t own = ownership_;
                value->to_int(own);
                ownership_ = context_list_detail::narrow<int8_t>(own);
            }
            break;
        case QW_ContextListAuxiliary:
            if (value) value->to_int(auxiliary_);
            break;
        case QW_ContextListElements:
            // The element sequence is read by decode alone.
            std::abort();
        default:
            std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec),
                         static_cast<int>(spec), label.c_str());
            dprintfx(D_ALWAYS | D_NLS, 32, 8, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                     dprintf_command(), specification_name(spec), static_cast<int>(spec));
            break;
        }
        if (value) value->deallocate();
        return 1;
    }

    // ---- hooks and the fast path ----

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    virtual int encodeFastPath(QwStream& stream) {
        using namespace context_list_detail;
        XDR* xdrs = stream.xdrs();
        const AuxiliaryScope scope;
        const bool aux = scope.travels();
        const int saved_aux = stream.auxiliary_setting();
        stream.set_auxiliary_setting(2);
        int result = 1;
        if (aux) {
            int32_t value = flag_value(saved_aux, auxiliary_);
            result = xdr_int(xdrs, &value);
        }
        if (result) {
            int32_t value = flag_value(stream.ownership_setting(), ownership_);
            result = xdr_int(xdrs, &value);
        }
        if (result) {
            int32_t mode = stream.list_update_mode();
            result = xdr_int(xdrs, &mode);
        }
        std::vector<Object*> sent;
        if (result) {
            cursor_t cursor = nullptr;
            while (Object* element = list_.next(cursor)) {
                if (element->enableRoute()) sent.push_back(element);
            }
            int32_t n = static_cast<int32_t>(sent.size());
            result = xdr_int(xdrs, &n);
        }
        for (std::size_t i = 0; result && i < sent.size(); ++i) {
            Object* element = sent[i];
            result = route_key(element, stream, 0);
            if (!result) break;
            int32_t code = element->sub_type();
            result = xdr_int(xdrs, &code);
            if (!result) break;
            element->contextReadLock();
            result = element->routeFastPath(stream);
            element->contextUnLock();
        }
        stream.set_auxiliary_setting(saved_aux);
        return result ? 1 : 0;
    }

    virtual int decodeFastPath(QwStream& stream) {
        using namespace context_list_detail;
        RecordDepthGuard depth;
        if (!depth.ok()) return 0;
        XDR* xdrs = stream.xdrs();
        const int saved_mode = stream.list_update_mode();
        int result = 1;
        if (auxiliary_travels()) {
            int32_t value = 0;
            result = xdr_int(xdrs, &value);
            if (result) auxiliary_ = value;
        }
        if (result) {
            int32_t value = 0;
            result = xdr_int(xdrs, &value);
            if (result) received_ownership_ = context_list_detail::narrow<int16_t>(value);
        }
        int32_t mode = 1;
        if (result) {
            int32_t value = 0;
            result = xdr_int(xdrs, &value);
            if (result) mode = value;
        }
        stream.set_list_update_mode(mode);
        if (result && mode == 0) clearList();
        int32_t n = 0;
        if (result) {
            result = xdr_int(xdrs, &n);
            if (result) result = xdr_check_count(xdrs, n, FAST_PATH_MIN_ELEMENT, 0);
        }
        for (int32_t i = 0; result && i < n; ++i) result = decode_fast_element(stream, mode);
        stream.set_list_update_mode(saved_mode);
        return result ? 1 : 0;
    }

private:
    // The flag's number and value; with setting 2 the list's own flag, as
    // fetch gives it (and traced as a routed field), written without an
    // element being made.
    int route_flag(QwStream& stream, QW_Specification spec, int setting, int32_t own) {
        if (setting == 2) return report_route(spec, encode_label(), context_list_detail::route_pair(stream, spec, own));
        return context_list_detail::route_pair(stream, spec, context_list_detail::flag_value(setting, own));
    }

    static const char* encode_label() {
        static const std::string label =
            context_list_detail::signature<Object>("int ContextList<Object>::encode(QwStream&)");
        return label.c_str();
    }

    // The first element that the key names; null when none does.
    Object* find_match(Element* key) {
        cursor_t cursor = nullptr;
        while (Object* element = list_.next(cursor)) {
            if (element->matches(key)) return element;
        }
        return nullptr;
    }

    // A new record of the type code, when it is of this list's element type.
    static Object* make_element(int32_t code) {
        Context* made = Context::allocate_context(static_cast<QW_Type>(code));
        Object* element = dynamic_cast<Object*>(made);
        if (!element || element->sub_type() != code) {
            delete made;
            return nullptr;
        }
        return element;
    }

    // The tagged element sequence, through its end marker.
    int decode_elements(QwStream& stream) {
        const int mode = stream.list_update_mode();
        cursor_t cursor = list_.get_tail();
        for (;;) {
            // A text key, the common case, is read without an element (one
            // on the stack serves the search of a merge).
            Element* key = nullptr;
            Object* match = nullptr;
            if (next_is_text(stream)) {
                string text;
                if (!plain_wire::decode(stream, text)) return 0;
                if (std::strcmp(text.chars(), context_list_detail::END_MARKER) == 0) return 1;
                if (mode == 1) {
                    StringElement text_key(text);
                    match = find_match(&text_key);
                }
            } else {
                if (!Element::route_decode(stream, key)) return 0;
                if (context_list_detail::is_end_marker(key)) {
                    Element::discard(key);
                    return 1;
                }
                match = mode == 1 ? find_match(key) : nullptr;
            }
            int ok;
            if (match) {
                Element* target = match;
                ok = Element::route_decode(stream, target);
            } else {
                int32_t code = 0;
                Object* element = nullptr;
                ok = Element::route_type_code(stream, code);
                if (ok) element = make_element(code);
                ok = element && Element::route_decode_value(stream, element, code);
                if (ok) {
                    insert_last(element, cursor);
                } else {
                    delete element;
                }
            }
            Element::discard(key);
            if (!ok) return 0;
        }
    }

    // Whether the next element of a decoding stream is a text, by its type
    // code in the read window (false when the window does not hold it).
    static bool next_is_text(QwStream& stream) {
        XDR* xdrs = stream.xdrs();
        if (xdrs->x_op != XDR_DECODE || !xdrs->x_io) return false;
        const uint8_t* at = xdrs->x_io->peek_in_place(4);
        return at && xdr_detail::load_be32(at) == static_cast<uint32_t>(QW_STRING);
    }

    // One fast-path element: key, type code, body.
    int decode_fast_element(QwStream& stream, int mode) {
        Element* key = nullptr;
        if (!Element::route_decode(stream, key)) return 0;
        int32_t code = 0;
        int ok = xdr_int(stream.xdrs(), &code);
        if (ok) {
            Object* match = mode == 1 ? find_match(key) : nullptr;
            if (match) {
                ok = match->sub_type() == code && match->routeFastPath(stream);
            } else {
                Object* element = make_element(code);
                ok = element && element->routeFastPath(stream);
                if (ok) {
                    cursor_t cursor = nullptr;
                    insert_last(element, cursor);
                } else {
                    delete element;
                }
            }
        }
        Element::discard(key);
        return ok;
    }

    int read_received_ownership(QwStream& stream) {
        int32_t value = received_ownership_;
        if (!context_list_detail::read_integer(stream, value)) return 0;
        received_ownership_ = context_list_detail::narrow<int16_t>(value);
        return 1;
    }

    // In this order the auxiliary value fills the record base's tail and the
    // three small flags the links' tail: 40 bytes in all.
    int32_t auxiliary_;
    [[no_unique_address]] UiChain<Object> list_;
    int8_t ownership_;
    bool refcounting_;
    int16_t received_ownership_;
};
