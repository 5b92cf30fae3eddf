// The priority, favour and fair-share request records: each travels whole
// and comes back with its fields, a truncated copy fails cleanly, and the
// set calls refuse what the central manager could not act on.
#include <gtest/gtest.h>

#include <vector>

#include "model/PrioParms.h"
#include "record/Element.h"
#include "stream/NetStream.h"
#include "stream/Xdr.h"
#include "../../support/MemStream.h"

namespace {

std::vector<uint8_t> encode(Element& e) {
    std::vector<uint8_t> bytes = testsupport::wire_form(e);
    EXPECT_FALSE(bytes.empty()) << "the record did not encode";
    return bytes;
}

// Starting from null makes the decoder create the record. ok takes its result, and the returned
// pointer can be non-null even when ok is 0, so callers discard it in both cases.
Element* decode(const std::vector<uint8_t>& bytes, int& ok) {
    Element* e = nullptr;
    ok = testsupport::decode_element(bytes, e);
    return e;
}

// The set calls take char** lists that end with a null pointer, which is how their length is
// found. The casts only satisfy that type; the literals must not be written to.
char* kSteps[] = {const_cast<char*>("h.1.0"), const_cast<char*>("h.2.1"), nullptr};
char* kJobs[] = {const_cast<char*>("h.3"), nullptr};
char* kUsers[] = {const_cast<char*>("alice"), const_cast<char*>("bob"), nullptr};

TEST(PrioParmsRecords, EachRecordRoundTripsAndATruncatedCopyFails) {
    QwPrioParms prio;
    ASSERT_EQ(prio.setQwPrioParms(QW_PRIO_ADJUST, -30, kSteps, kJobs), 0);
    QwFavorjobParms favorjob;
    // A null job list is allowed when steps are given and comes back as an empty list.
    ASSERT_EQ(favorjob.setQwFavorjobParms(QW_UNFAVOR, kSteps, nullptr), 0);
    QwFavoruserParms favoruser;
    ASSERT_EQ(favoruser.setQwFavoruserParms(QW_FAVOR, kUsers), 0);
    QwFairShareParms fs;
    // This record is filled field by field, without a set call.
    fs.operation = QwFairShareParms::SAVE;
    fs.hasSaveDir = 1;
    fs.saveDir = string("/var/save");
    fs.savedFile = string("/var/save/fair_share_data.1");

    Element* records[] = {&prio, &favorjob, &favoruser, &fs};
    for (Element* r : records) {
        SCOPED_TRACE(r->type_name());
        const std::vector<uint8_t> bytes = encode(*r);
        int ok = 0;
        Element* back = decode(bytes, ok);
        ASSERT_EQ(ok, 1);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->sub_type(), r->sub_type());
        // The decoded type picks the checks. A record that matches none of the four types reaches
        // the last branch and fails the test.
        if (auto* p = dynamic_cast<QwPrioParms*>(back)) {
            EXPECT_EQ(p->prioType, QW_PRIO_ADJUST);
            EXPECT_EQ(p->prioValue, -30);
            ASSERT_EQ(p->stepList.size(), 2);
            EXPECT_STREQ(p->stepList[1].chars(), "h.2.1");
            ASSERT_EQ(p->jobList.size(), 1);
        } else if (auto* j = dynamic_cast<QwFavorjobParms*>(back)) {
            EXPECT_EQ(j->favorType, QW_UNFAVOR);
            EXPECT_EQ(j->stepList.size(), 2);
            EXPECT_EQ(j->jobList.size(), 0);
        } else if (auto* u = dynamic_cast<QwFavoruserParms*>(back)) {
            ASSERT_EQ(u->userList.size(), 2);
            EXPECT_STREQ(u->userList[0].chars(), "alice");
        } else if (auto* f = dynamic_cast<QwFairShareParms*>(back)) {
            EXPECT_EQ(f->operation, QwFairShareParms::SAVE);
            EXPECT_EQ(f->hasSaveDir, 1);
            EXPECT_STREQ(f->savedFile.chars(), "/var/save/fair_share_data.1");
        } else {
            ADD_FAILURE() << "not the record sent";
        }
        // Only the decoded copy is discarded; the records sent are locals of the test.
        Element::discard(back);
        // One cut lands in the middle of the record, the other drops just the last 4-byte word,
        // where a missing final check would go unnoticed.
        for (std::size_t cut : {bytes.size() / 2, bytes.size() - 4}) {
            const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            Element* e = decode(part, ok);
            EXPECT_EQ(ok, 0) << "cut at " << cut;
            if (e) Element::discard(e);
        }
    }
}

TEST(PrioParmsRecords, SetCallsRefuseWhatCannotBeActedOn) {
    // QW_PRIO_SET takes 0 to 100, so 100 passes while 101 and -1 are refused. QW_PRIO_ADJUST is
    // not held to that range, as -500 passes. Either list alone is enough, but one of them must be
    // given.
    struct Case {
        const char* what;
        int32_t type, value;
        char** steps;
        char** jobs;
        int result;
    } cases[] = {
        {"set 50", QW_PRIO_SET, 50, kSteps, nullptr, 0},
        {"set 0 and 100", QW_PRIO_SET, 100, nullptr, kJobs, 0},
        {"set above 100", QW_PRIO_SET, 101, kSteps, nullptr, -1},
        {"set below 0", QW_PRIO_SET, -1, kSteps, nullptr, -1},
        {"adjust by -500", QW_PRIO_ADJUST, -500, kSteps, nullptr, 0},
        {"kind 2", 2, 5, kSteps, nullptr, -1},
        {"nothing named", QW_PRIO_SET, 5, nullptr, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each row keeps an accepted request from influencing the next one.
        QwPrioParms p;
        EXPECT_EQ(p.setQwPrioParms(c.type, c.value, c.steps, c.jobs), c.result);
    }
    QwFavorjobParms j;
    EXPECT_EQ(j.setQwFavorjobParms(QW_FAVOR, nullptr, nullptr), -1);
    // 7 is neither QW_FAVOR nor QW_UNFAVOR, so the call fails even though steps are named.
    EXPECT_EQ(j.setQwFavorjobParms(7, kSteps, nullptr), -1);
    QwFavoruserParms u;
    // Users are the only thing this request can name, so a null list is refused outright.
    EXPECT_EQ(u.setQwFavoruserParms(QW_FAVOR, nullptr), -1);
    EXPECT_EQ(u.setQwFavoruserParms(-1, kUsers), -1);
}

}  // namespace
