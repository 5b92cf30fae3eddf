// The journal's dispatch records: what is written comes back whole, and a
// record cut short, padded or claiming more machines than it holds is not
// taken (recovery skips it with a log line).
#include <gtest/gtest.h>

#include <string>

#include "Schedd.h"

TEST(DispatchRecord, ComesBackWholeAndRefusesDamagedForms) {
    DispatchRecord d;
    d.number = 42;
    d.step = 3;
    d.dispatch = 0x7fffffff;
    d.state = 4;
    d.job_key = -1;
    d.machines = {"node-a", "", "node-b.example"};
    const std::string bytes = encode_dispatch_record(d);
    DispatchRecord back;
    ASSERT_EQ(decode_dispatch_record(bytes, back), 1);
    EXPECT_EQ(back.number, 42);
    EXPECT_EQ(back.step, 3);
    EXPECT_EQ(back.dispatch, 0x7fffffff);
    EXPECT_EQ(back.state, 4);
    EXPECT_EQ(back.job_key, -1);
    EXPECT_EQ(back.machines, d.machines);

    // Every shorter prefix is refused, and so is a byte too many.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(decode_dispatch_record(bytes.substr(0, n), back), 0) << "prefix of " << n << " bytes";
    EXPECT_EQ(decode_dispatch_record(bytes + "x", back), 0);

    struct Case {
        const char* what;
        std::string payload;
    };
    std::string huge = encode_dispatch_record(DispatchRecord{1, 0, 0, 0, -1, {}});
    huge[24] = '\x7f';  // the machine count: far more than the record holds
    std::string job_record = bytes;
    job_record[0] = 'J';
    std::string no_job = encode_dispatch_record(DispatchRecord{0, 0, 0, 0, -1, {}});
    std::string negative_step = encode_dispatch_record(DispatchRecord{1, -1, 0, 0, -1, {}});
    const Case cases[] = {
        {"a machine count beyond the record", huge},
        {"another kind of record", job_record},
        {"job number 0", no_job},
        {"a negative step", negative_step},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_dispatch_record(c.payload, back), 0) << c.what;
}
