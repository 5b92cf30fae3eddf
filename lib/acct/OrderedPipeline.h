// Work done a piece at a time by a few threads and handed on in order.
//
// run_ordered(workers, produce, work, consume): produce(Slot&) fills the
// next piece in the caller's thread and says false when there is none;
// work(Slot&) runs on one of the workers; consume(Slot&) runs in the
// caller's thread, piece after piece in the order they were produced.  At
// most 2 * workers pieces are out at once, so memory stays bounded whatever
// the length of the whole; a slot and what it holds are reused from piece to
// piece.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qwacct {

template <class Slot, class Produce, class Work, class Consume>
void run_ordered(unsigned workers, Produce&& produce, Work&& work, Consume&& consume) {
    if (workers == 0) workers = 1;
    struct Entry {
        Slot slot;
        bool done = false;
    };
    std::vector<Entry> entries(2 * workers);
    std::deque<std::size_t> queue;
    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    bool stopping = false;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        threads.emplace_back([&] {
            for (;;) {
                std::size_t e;
                {
                    std::unique_lock<std::mutex> g(mu);
                    work_cv.wait(g, [&] { return stopping || !queue.empty(); });
                    if (queue.empty()) return;
                    e = queue.front();
                    queue.pop_front();
                }
                work(entries[e].slot);  // the slot is this worker's alone until done
                {
                    std::lock_guard<std::mutex> g(mu);
                    entries[e].done = true;
                }
                done_cv.notify_all();
            }
        });
    // The threads are joined however the caller's side leaves.
    struct Joiner {
        std::mutex& mu;
        std::condition_variable& cv;
        bool& stopping;
        std::vector<std::thread>& threads;
        ~Joiner() {
            {
                std::lock_guard<std::mutex> g(mu);
                stopping = true;
            }
            cv.notify_all();
            for (std::thread& t : threads) t.join();
        }
    } joiner{mu, work_cv, stopping, threads};

    std::size_t produced = 0, consumed = 0;
    auto consume_oldest = [&] {
        Entry& en = entries[consumed++ % entries.size()];
        {
            std::unique_lock<std::mutex> g(mu);
            done_cv.wait(g, [&] { return en.done; });
            en.done = false;
        }
        consume(en.slot);
    };
    for (;;) {
        if (produced - consumed == entries.size()) consume_oldest();
        const std::size_t e = produced % entries.size();
        if (!produce(entries[e].slot)) break;
        {
            std::lock_guard<std::mutex> g(mu);
            queue.push_back(e);
        }
        ++produced;
        work_cv.notify_one();
    }
    while (consumed < produced) consume_oldest();
}

}  // namespace qwacct
