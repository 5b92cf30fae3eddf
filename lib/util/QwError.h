#pragma once

#include <string>
#include <utility>

// The chain of messages a failed call leaves: severity 0 informational, 1
// an error.
class QwError {
public:
    QwError(int severity, std::string text, QwError* next = nullptr)
        : severity_(severity), text_(std::move(text)), next_(next) {}
    ~QwError() { delete next_; }
    QwError(const QwError&) = delete;
    QwError& operator=(const QwError&) = delete;
    // Prints the messages of that severity, one a line: severity 0 on
    // standard output, 1 on standard error.
    void explain(int severity, int flags) const;
    int severity() const { return severity_; }
    const std::string& text() const { return text_; }
    const QwError* next() const { return next_; }
    // Puts rest behind this record's chain; answers this record, now the
    // chain's head.
    QwError* chain(QwError* rest) {
        QwError* last = this;
        while (last->next_) last = last->next_;
        last->next_ = rest;
        return this;
    }

private:
    int severity_;
    std::string text_;
    QwError* next_;
};
