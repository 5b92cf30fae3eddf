// The replay's output for the dispatch benchmarks: start orders counted,
// nothing kept.
#pragma once

#include <streambuf>
#include <string>

namespace {

// Counts the start orders the replay prints and keeps nothing.
class Orders : public std::streambuf {
public:
    long long starts = 0;

protected:
    int overflow(int c) override {
        put(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) put(s[i]);
        return n;
    }

private:
    void put(char c) {
        if (c == '\n') {
            if (line_.compare(0, 11, "order start") == 0) ++starts;
            line_.clear();
        } else if (line_.size() < 16) {
            line_ += c;
        }
    }
    std::string line_;
};

}  // namespace
