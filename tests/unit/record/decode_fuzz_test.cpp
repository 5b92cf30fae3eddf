// Random and mutated bytes fed to every decoder of records and context
// lists.  Whatever arrives, decoding must end (success or failure) without a
// crash, a leak or a hang; the sanitizer builds watch the first two.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "log/LogCapture.h"
#include "record_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using ItemList = ContextList<Item>;

// Valid encodings to start the mutations from.
std::vector<Bytes> seeds() {
    // The order matters to SeedsDecode. Index 0 is a lone Sample, 1 to 6 are the two-item list in
    // modes 0, 1 and 2, with route at odd indexes and routeFastPath at even ones, 7 is a list
    // holding a Sample, and 8 is a vector of elements.
    std::vector<Bytes> out;
    Sample sample;
    fill_sample(sample);
    out.push_back(encoded([&](QwStream& s) { sample.route(s); }));

    ItemList items;
    ContextList<Item>::cursor_t cursor = nullptr;
    items.insert_last(new Item("a", 1), cursor);
    items.insert_last(new Item("b", 2), cursor);
    for (int mode : {0, 1, 2}) {
        out.push_back(encoded([&](QwStream& s) {
            // The mode is a setting of the stream and each encoding gets a fresh stream, so it has
            // to be set here, before the list is routed.
            s.set_list_update_mode(mode);
            items.route(s);
        }));
        out.push_back(encoded([&](QwStream& s) {
            s.set_list_update_mode(mode);
            items.routeFastPath(s);
        }));
    }

    ContextList<Sample> samples;
    // The list takes this sample over, so nothing deletes it here. The fuzz test takes its live
    // counts before calling seeds(), so a sample that outlived its list would show there.
    Sample* nested = new Sample;
    fill_sample(*nested);
    ContextList<Sample>::cursor_t at = nullptr;
    samples.insert_last(nested, at);
    out.push_back(encoded([&](QwStream& s) { samples.route(s); }));

    Vector<string> names;
    names.insert(string("x"));
    // The array is a view of names, not a copy, so names must stay alive until values has been
    // routed.
    Element* array = Element::allocate_array(QW_STRING, &names);
    Vector<Element*> values;
    values.insert(array);
    values.insert(Element::allocate_int64(-1));
    out.push_back(encoded([&](QwStream& s) { values.route(s); }));
    // The vector holds bare pointers, so each element is released by hand. Releasing the array
    // leaves names alone.
    for (int i = 0; i < values.size(); ++i) values[i]->deallocate();
    return out;
}

// Words that steer decoders into their interesting branches.
const int32_t interesting[] = {0,    1,    2,    -1,   0x7fffffff, INT32_MIN, 4,    17,   14,
                               27,   28,   29,   55,   5001,       5002,      5003, 5004, 9001,
                               9002, 9003, 9101, 9201, 9209,       6,         0x01000001};

class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}

    Bytes random_bytes() {
        // pick includes both ends, so the length runs from 0 to 96 and empty input is tried too.
        Bytes b(pick(0, 96));
        for (auto& byte : b) byte = static_cast<uint8_t>(pick(0, 255));
        // Many decoders read words: plant some meaningful ones.
        for (std::size_t at = 0; at + 4 <= b.size(); at += 4) {
            // About one word in three is replaced. The one to three bytes left over when the
            // length is no multiple of four stay random.
            if (pick(0, 2) == 0) put_word(b, at, interesting[pick(0, std::size(interesting) - 1)]);
        }
        return b;
    }

    // Takes its input by value, so the corpus entry stays intact for later rounds.
    Bytes mutate(Bytes b) {
        const int rounds = pick(1, 4);
        for (int r = 0; r < rounds; ++r) {
            // Cutting at position 0 can empty the input between rounds. Without this refill,
            // size() - 1 below would wrap to a huge index.
            if (b.empty()) {
                b = random_bytes();
                continue;
            }
            const std::size_t at = pick(0, b.size() - 1);
            switch (pick(0, 5)) {
            case 0: b[at] ^= static_cast<uint8_t>(1u << pick(0, 7)); break;
            case 1: b[at] = static_cast<uint8_t>(pick(0, 255)); break;
            case 2: b.resize(at); break;
            // Clearing the low two bits lands on a word boundary: position 7 becomes 4. In a last
            // word that is incomplete, put_word changes nothing.
            case 3: put_word(b, at & ~std::size_t{3}, interesting[pick(0, std::size(interesting) - 1)]); break;
            case 4: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(pick(0, 255))); break;
            case 5: {
                // Repeat a stretch of the input.
                const std::size_t n = pick(0, std::min<std::size_t>(32, b.size() - at));
                // The stretch is copied out first because a vector must not insert a range of
                // itself. Its length is capped by size() - at, so it never reads past the end.
                Bytes stretch(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
                b.insert(b.begin() + static_cast<long>(at), stretch.begin(), stretch.end());
                break;
            }
            }
        }
        return b;
    }

private:
    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }
    static void put_word(Bytes& b, std::size_t at, int32_t v) {
        if (at + 4 > b.size()) return;
        const uint32_t u = static_cast<uint32_t>(v);
        // Most significant byte first, the order XDR uses: 0x01000001 becomes 01 00 00 01.
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(u >> (24 - 8 * i));
    }

    std::mt19937 rng_;
};

// Every decoder, each on its own copy of the input.
const std::vector<std::function<void(const Bytes&)>>& decoders() {
    static const std::vector<std::function<void(const Bytes&)>> all = {
        [](const Bytes& b) {
            MemStream in(b);
            Element* e = nullptr;
            // Only a successful decode hands over an element. After a failure e is still null and
            // there is nothing to free.
            if (Element::route_decode(in.stream, e)) Element::discard(e);
        },
        [](const Bytes& b) {
            MemStream in(b);
            Sample target;
            // A non-null pointer asks route_decode to fill that object. The target lives on the
            // stack, so it is not discarded.
            Element* e = &target;
            Element::route_decode(in.stream, e);
        },
        [](const Bytes& b) {
            for (int mode : {0, 1, 2}) {
                MemStream in(b);
                in.stream.set_list_update_mode(mode);
                ItemList list;
                ContextList<Item>::cursor_t cursor = nullptr;
                // The list starts with a key that the seeds also use, so decoding meets a matching
                // item already in place as well as new ones.
                list.insert_last(new Item("a", 5), cursor);
                list.route(in.stream);
            }
        },
        [](const Bytes& b) {
            MemStream in(b);
            ItemList list;
            ContextList<Item>::cursor_t cursor = nullptr;
            list.insert_last(new Item("b", 5), cursor);
            list.routeFastPath(in.stream);
        },
        [](const Bytes& b) {
            MemStream in(b);
            ContextList<Sample> list;
            list.route(in.stream);
        },
        [](const Bytes& b) {
            MemStream in(b);
            Vector<Element*> values;
            values.route(in.stream);
            // Runs whatever route answered: a failed decode can leave finished elements in the
            // vector, and they belong to this caller.
            for (int i = 0; i < values.size(); ++i) Element::discard(values[i]);
        },
        [](const Bytes& b) {
            MemStream in(b);
            Vector<Context*> records;
            records.route(in.stream);
            for (int i = 0; i < records.size(); ++i) Element::discard(records[i]);
        },
    };
    return all;
}

}  // namespace

TEST(DecodeFuzz, RandomAndMutatedInputNeverBreaksADecoder) {
    LogCapture quiet(D_ALWAYS);  // refused fields are logged; keep them off the console
    testing::internal::CaptureStderr();
    // The counts are compared with these starting values, not with zero, so objects made elsewhere
    // in the program do no harm.
    const int items = Item::live;
    const int samples = Sample::live;
    const std::vector<Bytes> corpus = seeds();
    Mutator mutator(20240611u);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    long rounds = 0;
    while (Clock::now() < deadline && rounds < 200000) {
        // Every fourth round is purely random; the others mutate a seed. Round 10 takes corpus[10
        // % 9], which is seed 1. As 4 and 9 share no factor, each seed gets its turn.
        const Bytes input = (rounds % 4 == 0) ? mutator.random_bytes()
                                              : mutator.mutate(corpus[static_cast<std::size_t>(rounds) % corpus.size()]);
        for (const auto& decode : decoders()) decode(input);
        ++rounds;
        // Refused fields keep adding to the captured log, so it is emptied now and then to keep
        // memory flat over up to 200000 rounds.
        if (rounds % 256 == 0) quiet.clear();
    }
    testing::internal::GetCapturedStderr();
    // Guards against a pass in which the loop hardly ran.
    EXPECT_GT(rounds, 100);
    EXPECT_EQ(Item::live, items) << "every item made by a decoder was freed";
    EXPECT_EQ(Sample::live, samples);
}

// The unmutated seeds all decode, so the mutations start from inputs that
// reach deep into the decoders.
TEST(DecodeFuzz, SeedsDecode) {
    const std::vector<Bytes> corpus = seeds();
    MemStream in(corpus[0]);
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(in.stream, e), 1);
    Element::discard(e);
    // Stops before 7 because the later seeds are not plain item lists. Index 3 is mode 1 written
    // by route and index 4 is mode 1 written by routeFastPath, so each is read by the method that
    // wrote it.
    for (std::size_t i = 1; i < 7; ++i) {
        MemStream list_in(corpus[i]);
        ItemList list;
        EXPECT_EQ(i % 2 ? list.route(list_in.stream) : list.routeFastPath(list_in.stream), 1) << i;
    }
}
