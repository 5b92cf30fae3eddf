// The replay's output for the dispatch benchmarks: start orders counted,
// nothing kept.
#pragma once

#include <streambuf>
#include <string>
#include <vector>

namespace {

// Counts the start orders the replay prints and keeps nothing (with
// keep_preempted: the steps the preempt orders name).
class Orders : public std::streambuf {
public:
    long long starts = 0;
    bool keep_preempted = false;
    std::vector<std::string> preempted;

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
            if (keep_preempted && line_.compare(0, 14, "order preempt ") == 0) {
                const std::string rest = line_.substr(14);
                preempted.push_back(rest.substr(0, rest.find(' ')));
            }
            line_.clear();
        } else if (line_.size() < (keep_preempted ? 80u : 16u)) {
            line_ += c;
        }
    }
    std::string line_;
};

}  // namespace
