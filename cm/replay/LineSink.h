// An output stream buffer that hands each complete line the replay prints
// to `line()`, without keeping the output.  A sink that only looks at the
// start of a line may cap what it keeps of each one.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>

namespace cm {

class ReplayLineSink : public std::streambuf {
public:
    explicit ReplayLineSink(std::size_t cap = std::string::npos) : cap_(cap) {}

protected:
    // One line, without its newline (cut to the cap).
    virtual void line(const std::string& text) = 0;
    void set_cap(std::size_t cap) { cap_ = cap; }

    int overflow(int c) override {
        if (c != traits_type::eof()) put(static_cast<char>(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) put(s[i]);
        return n;
    }

private:
    void put(char c) {
        if (c == '\n') {
            line(line_);
            line_.clear();
        } else if (line_.size() < cap_) {
            line_ += c;
        }
    }
    std::string line_;
    std::size_t cap_;
};

}  // namespace cm
