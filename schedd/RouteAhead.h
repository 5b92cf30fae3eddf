// A long list of items written to a stream in order, each encoded ahead of
// the stream on a few threads.  The whole queue handed to a central manager
// is rebuilt job by job from the journal; one thread spends most of the
// answer's time on it while the stream waits.  Here runs of items are
// encoded into memory beside each other (a bounded number of runs ahead of
// the one being written), and the stream takes each run's bytes whole, in
// the items' order: the peer reads the same bytes as from the items routed
// one by one.
#pragma once

#include <cstddef>
#include <functional>

class QwStream;

// How one item is encoded: 1 when it was routed onto the stream given, 0
// when it is left out (it wrote nothing), -1 when it could not be encoded
// (the whole list fails).  Called from several threads at once, on streams
// that carry the list settings of the stream being written.
using ItemEncoder = std::function<int(std::size_t index, QwStream& onto)>;

struct RouteAheadShape {
    unsigned threads = 4;     // runs encoded at the same time
    std::size_t run = 64;     // items in a run
};

// Routes items 0 .. count-1 onto s, in order, and counts in sent those
// encoded; 1, or 0 when an item could not be encoded or the stream failed
// (what went before may have been written).  Nothing is encoded after a
// failure is seen, and every thread has ended when it answers.
int route_ahead(QwStream& s, std::size_t count, const ItemEncoder& encode, int& sent,
                RouteAheadShape shape = RouteAheadShape());
