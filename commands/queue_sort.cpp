// The order of the standard and torus listings: the rows are kept as they
// are made and printed sorted by state (running first), then by queue
// system priority (highest first), then by queue date (oldest first).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/Printer.h"
#include "model/Step.h"
#include "queue.h"

namespace qwq {

namespace {

// A finished row, kept until every row is known.  Its text (with its
// newline) lies in status_line_texts, so gathering and sorting the rows
// allocates nothing per row.
struct QWQ_STATUS_LINE {
    int sort_key;
    int q_sysprio;
    long queue_date;
    const char* text;    // in status_line_texts
    std::size_t length;  // the newline included
};
std::vector<QWQ_STATUS_LINE> query_status_lines;

// The rows' texts one after another, in blocks filled in turn: a text stays
// where it was put until clear().
class StatusLineTexts {
public:
    // A copy of text; it stays valid until clear().
    const char* add(const char* text, std::size_t length) {
        if (blocks_.empty() || blocks_.back().size - blocks_.back().used < length) {
            Block b;
            b.size = std::max(kBlockSize, length);
            b.bytes.reset(new char[b.size]);
            blocks_.push_back(std::move(b));
        }
        Block& b = blocks_.back();
        char* at = b.bytes.get() + b.used;
        std::memcpy(at, text, length);
        b.used += length;
        return at;
    }
    void clear() { blocks_.clear(); }

private:
    static constexpr std::size_t kBlockSize = 1 << 20;
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0, used = 0;
    };
    std::vector<Block> blocks_;
};
StatusLineTexts status_line_texts;

// The rank of a state in the listing: the higher, the earlier.
int sort_key(int state) {
    switch (state) {
        case Step::RUNNING: return 15;
        case Step::STARTING: return 14;
        case Step::PENDING: return 13;
        case Step::IDLE: return 12;
        case Step::UNEXPANDED: return 11;
        case Step::HOLD: return 10;
        case Step::NOTQUEUED: return 9;
        case Step::REMOVE_PENDING: return 3;
        case Step::REMOVED: return 2;
        case Step::COMPLETED: return 1;
        default: return 6;
    }
}

}  // namespace

void keep_status_line(int state, int q_sysprio, long queue_date, const char* row, std::size_t length) {
    query_status_lines.push_back(
        QWQ_STATUS_LINE{sort_key(state), q_sysprio, queue_date, status_line_texts.add(row, length), length});
}

bool any_status_lines() { return !query_status_lines.empty(); }

void DisplayQueryStatusLines() {
    const auto before = [](const QWQ_STATUS_LINE& a, const QWQ_STATUS_LINE& b) {
        if (a.sort_key != b.sort_key) return a.sort_key > b.sort_key;
        if (a.q_sysprio != b.q_sysprio) return a.q_sysprio > b.q_sysprio;
        return a.queue_date < b.queue_date;
    };
    // The rows go out in pieces of 64 KiB gathered in one buffer, so the
    // table is never copied whole.  Rows that came in the listing's order
    // already (a queue of waiting steps, as a rule) are not sorted; the
    // rows are sorted where they lie (nothing reads them after).
    if (!std::is_sorted(query_status_lines.begin(), query_status_lines.end(), before))
        std::stable_sort(query_status_lines.begin(), query_status_lines.end(), before);
    constexpr std::size_t kPiece = 64 * 1024;
    std::string piece;
    piece.reserve(kPiece);
    for (const QWQ_STATUS_LINE& l : query_status_lines) {
        if (!piece.empty() && piece.size() + l.length > kPiece) {
            Printer::emit(0x83, piece.data(), static_cast<int>(piece.size()));
            piece.clear();
        }
        piece.append(l.text, l.length);
    }
    if (!piece.empty()) Printer::emit(0x83, piece.data(), static_cast<int>(piece.size()));
}

void free_status_lines() {
    query_status_lines.clear();
    status_line_texts.clear();
}

}  // namespace qwq
