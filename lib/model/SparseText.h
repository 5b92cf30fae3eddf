// A text member that most records leave empty: a pointer to its text while
// it holds one, null (and 8 bytes in the record, against a string's 24)
// while it is empty.  Read as a const string& everywhere; storing an empty
// text frees the block.  Guarded by whatever guards the record, as the
// string it stands for was.
#pragma once

#include <memory>

#include "util/QwString.h"

class SparseText {
public:
    SparseText() = default;
    SparseText(const SparseText& other) { *this = other.text(); }
    SparseText& operator=(const SparseText& other) {
        if (this != &other) *this = other.text();
        return *this;
    }
    SparseText& operator=(const string& value) {
        if (value.empty())
            text_.reset();
        else if (text_)
            *text_ = value;
        else
            text_ = std::make_unique<string>(value);
        return *this;
    }
    SparseText& operator=(const char* value) { return *this = string(value); }

    const string& text() const { return text_ ? *text_ : none(); }
    operator const string&() const { return text(); }
    const char* chars() const { return text().chars(); }
    const char* c_str() const { return text().chars(); }
    int length() const { return text_ ? text_->length() : 0; }
    bool empty() const { return !text_ || text_->empty(); }

    // The text's place for the wire table: made now when make is set;
    // null (make unset) while the text is empty.
    string* place(bool make) {
        if (!text_ && make) text_ = std::make_unique<string>();
        return text_.get();
    }

    friend bool operator==(const SparseText& a, const char* b) { return a.text() == b; }
    friend bool operator==(const SparseText& a, const string& b) { return a.text() == b; }
    friend bool operator!=(const SparseText& a, const char* b) { return !(a.text() == b); }
    friend bool operator!=(const SparseText& a, const string& b) { return !(a.text() == b); }

private:
    static const string& none() {
        static const string empty;
        return empty;
    }
    std::unique_ptr<string> text_;
};

// The wire table's row for such a text: field(spec, &sparse_text<R, &R::m>).
template <class R, SparseText R::*member>
string* sparse_text(R& r, bool make) {
    return (r.*member).place(make);
}
