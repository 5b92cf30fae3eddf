// The scheduling daemon's journal records of reservations and bindings:
// each decodes to what was encoded, and every shortened copy (a write torn
// by a crash) is refused; a reservation's kept bytes give the record back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Schedd.h"
#include "model/Reservation.h"

// Every case goes through the same loop: its payload must decode with 1, and each altered copy
// must give 0. The decoders write into the locals below and same() reads them back, so same() has
// to run before the next decode call.
TEST(ReservationRecords, EachRecordDecodesToWhatWasEncodedAndNoShortenedCopyDoes) {
    struct Case {
        std::string name, payload;
        std::function<int(const std::string&)> decode;
        std::function<bool()> same;
    };
    std::string id, bytes;
    int32_t end = 0;
    BindingRecord b;
    BindingRecord bound;
    // 70000 is above 65535, so a job number squeezed into 16 bits would come back as 4464 and fail
    // the comparison.
    bound.number = 70000;
    bound.step = 3;
    bound.reservation = "h.12.r";
    // Only the reservation differs from bound: an empty one is a valid record here and means
    // unbind, whereas an empty reservation id is refused in the checks at the end.
    BindingRecord unbound = bound;
    unbound.reservation.clear();
    // The explicit length 6 keeps the leading zero byte; built from the bare literal, the string
    // would stop there and be empty. 0x7fffffff is the largest int32_t end time.
    const std::vector<Case> cases = {
        {"reservation", encode_reservation_record("h.12.r", std::string("\0\1wire", 6)),
         [&](const std::string& p) { return decode_reservation_record(p, id, bytes); },
         [&] { return id == "h.12.r" && bytes == std::string("\0\1wire", 6); }},
        {"removal", encode_reservation_removal("h.12.r", 0x7fffffff),
         [&](const std::string& p) { return decode_reservation_removal(p, id, end); },
         [&] { return id == "h.12.r" && end == 0x7fffffff; }},
        {"binding", encode_binding_record(bound), [&](const std::string& p) { return decode_binding_record(p, b); },
         [&] { return b.number == 70000 && b.step == 3 && b.reservation == "h.12.r"; }},
        {"unbinding", encode_binding_record(unbound), [&](const std::string& p) { return decode_binding_record(p, b); },
         [&] { return b.number == 70000 && b.step == 3 && b.reservation.empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.decode(c.payload), 1);
        EXPECT_TRUE(c.same());
        // n starts at 0, so the empty payload is covered, and ends one byte short of the whole.
        for (std::size_t n = 0; n < c.payload.size(); ++n) EXPECT_EQ(c.decode(c.payload.substr(0, n)), 0) << n;
        EXPECT_EQ(c.decode(c.payload + "x"), 0);
        // Another kind's record is not this one.
        EXPECT_EQ(c.decode("C" + c.payload.substr(1)), 0);
    }
    // A reservation without an id, or without its bytes, is no record.
    EXPECT_EQ(decode_reservation_record(encode_reservation_record("", "x"), id, bytes), 0);
    EXPECT_EQ(decode_reservation_record(encode_reservation_record("h.1.r", ""), id, bytes), 0);
    EXPECT_EQ(decode_reservation_removal(encode_reservation_removal("", 5), id, end), 0);
}

TEST(ReservationRecords, AReservationsKeptBytesGiveTheRecordBackAndShortenedOnesNothing) {
    auto* r = new Reservation;
    // Holds the record for the whole test; the rel_ref at the end gives it up.
    r->get_ref(nullptr);
    r->reservation_id = string("h.3.r");
    r->state = Reservation::ACTIVE_SHARED;
    r->updateCount = 9;
    r->reserved_nodes.insert(string("n1"));
    r->bound_steps.insert(string("h.4.0"));
    const std::string bytes = reservation_wire_bytes(*r);
    // Also guards the cuts below, where size() - 1 would wrap around on an empty string.
    ASSERT_FALSE(bytes.empty());
    Reservation* back = reservation_from_bytes(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back->reservation_id.chars()), "h.3.r");
    EXPECT_EQ(back->state, Reservation::ACTIVE_SHARED);
    EXPECT_EQ(back->updateCount, 9);
    ASSERT_EQ(back->bound_steps.size(), 1);
    EXPECT_EQ(std::string(back->bound_steps[0].chars()), "h.4.0");
    // The decoded record arrives with a reference that the caller must release; the refused copies
    // give nullptr, so nothing is left to release.
    back->rel_ref(nullptr);
    for (std::size_t n : {std::size_t(0), std::size_t(4), bytes.size() / 2, bytes.size() - 1})
        EXPECT_EQ(reservation_from_bytes(bytes.substr(0, n)), nullptr) << n;
    // Bytes left over after the record: not one whole record either.
    EXPECT_EQ(reservation_from_bytes(bytes + std::string(4, '\0')), nullptr);
    r->rel_ref(nullptr);
}
