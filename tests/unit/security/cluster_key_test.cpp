/*
 * Checks how ClusterKey reads, creates and uses a key file. Each test makes its files in a
 * ScratchDir of its own and hands their paths to load or generate. A refusal is judged by the
 * return value, the state left in the key and the lines a LogCapture collected. Accepted or
 * generated keys are compared through the tags they produce, because equal keys give equal tags
 * for the same data.
 */
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log/LogCapture.h"
#include "security/ClusterKey.h"
#include "SecurityTestUtil.h"

namespace {

// Puts the high half of each byte first and uses lower-case digits, so a byte 0x9a becomes "9a"
// and the result can be compared directly with the expected tags below. The pointer must lead to
// TAG_BYTES readable bytes.
std::string tag_hex(const unsigned char* tag) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < ClusterKey::TAG_BYTES; ++i) {
        s += digits[tag[i] >> 4];
        s += digits[tag[i] & 0xf];
    }
    return s;
}

// A file that cannot be opened gives an empty string, so callers notice it through a failed
// comparison and not through an error.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ClusterKeyLoad, RefusesUnsafeOrMalformedFiles) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string good = dir.file("good.key");
    // The bytes start at 0x40, so this text begins "40414243", unlike the default hex_bytes texts
    // that begin "00010203". The log check at the end of the loop relies on that difference.
    const std::string good_hex = hex_bytes(32, 0x40);
    write_file(good, good_hex + "\n");

    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* why;
    };
    // Most cases break one rule and keep the rest valid. "not hex" has 62 digits plus "zz", the
    // right length for 32 bytes. "blank inside the key" has 65 characters, an odd number, yet must
    // be reported for the blank and not for the count. "oversized file" holds a good key followed
    // by 4096 newlines, so the limit applies to the file and not to the digits. The fifo has no
    // writer, so an ordinary blocking open for reading would hang.
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, "cannot open it"},
        {"symlink to a good key",
         [&](const std::string& p) { ASSERT_EQ(::symlink(good.c_str(), p.c_str()), 0); }, "symbolic link"},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"group-readable", [&](const std::string& p) { write_file(p, good_hex, 0640); }, "mode 0640"},
        {"other-writable", [&](const std::string& p) { write_file(p, good_hex, 0602); }, "mode 0602"},
        {"group-executable", [&](const std::string& p) { write_file(p, good_hex, 0610); }, "mode 0610"},
        {"empty", [](const std::string& p) { write_file(p, ""); }, "0 bytes of key, at least 32"},
        {"31 bytes", [](const std::string& p) { write_file(p, hex_bytes(31)); }, "31 bytes of key, at least 32"},
        {"129 bytes", [](const std::string& p) { write_file(p, hex_bytes(129)); }, "129 bytes of key, at most 128"},
        {"odd digit count", [](const std::string& p) { write_file(p, hex_bytes(32) + "a"); }, "odd number"},
        {"not hex", [](const std::string& p) { write_file(p, hex_bytes(31) + "zz"); }, "other than hexadecimal"},
        {"blank inside the key",
         [](const std::string& p) { write_file(p, hex_bytes(16) + " " + hex_bytes(16)); }, "other than hexadecimal"},
        {"raw bytes", [](const std::string& p) { write_file(p, std::string(32, '\x01')); }, "other than hexadecimal"},
        {"oversized file",
         [](const std::string& p) { write_file(p, hex_bytes(32) + std::string(4096, '\n')); }, "larger than 4096"},
    };

    ClusterKey key;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("case" + std::to_string(n++));
        // Every case gets an unused path: "missing" needs nothing to be there, and symlink, mkdir
        // and mkfifo fail on a name that exists.
        c.make(path);
        ASSERT_EQ(key.load(good.c_str()), 1);  // a refusal must drop a key held before

        // Created after the good load, so that the messages searched below belong to the refused
        // one.
        LogCapture log(~0ull);
        EXPECT_EQ(key.load(path.c_str()), 0);
        EXPECT_FALSE(key.loaded());
        EXPECT_EQ(key.length(), 0);
        EXPECT_TRUE(log.contains(path)) << log.text();
        EXPECT_TRUE(log.contains(c.why)) << log.text();
        // Searches for the first eight key bytes as hex, "4041424344454647". The cases with a bad
        // mode store this very key in the refused file, so a message quoting the file's content
        // would be caught here.
        EXPECT_FALSE(log.contains(good_hex.substr(0, 16))) << "key material in the log";
    }
}

// The content and the mode 0600 are acceptable and root can read the file anyway, so only an
// explicit check of the owner can refuse it. The uid needs no entry in the user database, since
// chown takes plain numbers.
TEST(ClusterKeyLoad, RefusesFileOfAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("theirs.key");
    write_file(path, hex_bytes(32));
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);

    ClusterKey key;
    LogCapture log;
    EXPECT_EQ(key.load(path.c_str()), 0);
    EXPECT_FALSE(key.loaded());
    EXPECT_TRUE(log.contains("owned by uid 4242")) << log.text();
}

// Known-answer tags: they pin down the hex decoding (digit order, case,
// surrounding blanks) and the MAC itself.
TEST(ClusterKeyLoad, AcceptedFormsGiveTheExpectedTags) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string upper = hex_bytes(32);
    // toupper is defined only for EOF and values that fit an unsigned char, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The first three cases spell the same 32 bytes, 00 to 1f, and so must share one tag. If the
    // digits of a pair were swapped, "01" would decode to 0x10 and the tag would change.
    const char* tag_32 = "99a3f779827c4ae8b9162432413a0ccbc95d41a1ff75c81e90c4e6889d05d86a";
    const char* tag_128 = "4da2ca072500a3b0d1c56e3e0faf731f6cb43b8a36bde277a3ffce405b78e92b";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        int length;
        const char* tag;
    } cases[] = {
        {"plain", hex_bytes(32), 0600, 32, tag_32},
        {"upper case, read-only", upper, 0400, 32, tag_32},
        {"blanks around", " \t\n" + hex_bytes(32) + "\r\n  \n", 0600, 32, tag_32},
        {"longest key", hex_bytes(128) + "\n", 0600, 128, tag_128},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("ok" + std::to_string(n++));
        write_file(path, c.text, c.mode);
        ClusterKey key;
        ASSERT_EQ(key.load(path.c_str()), 1);
        EXPECT_EQ(key.length(), c.length);
        unsigned char tag[ClusterKey::TAG_BYTES];
        // The length 11 counts the letters only; the terminating NUL is not part of the data.
        ASSERT_EQ(key.hmac("queuewright", 11, tag), 1);
        EXPECT_EQ(tag_hex(tag), c.tag);
    }
}

TEST(ClusterKeyGenerate, WritesAPrivateFreshKeyThatLoads) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string a = dir.file("a.key"), b = dir.file("b.key");
    // A restrictive umask must not leave a file that the owner cannot read.
    mode_t old_mask = ::umask(0277);
    // Under this umask a plain create with mode 0600 would end up as 0400, so the exact 0600
    // expected below shows that the mask has no influence. The result is kept in a variable and
    // asserted only after the mask is restored, because a failing ASSERT returns at once and the
    // mask belongs to the whole process.
    int made_a = ClusterKey::generate(a.c_str());
    ::umask(old_mask);
    ASSERT_EQ(made_a, 1);
    ASSERT_EQ(ClusterKey::generate(b.c_str()), 1);

    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    std::string text = read_all(a);
    // 32 key bytes make 64 hex digits, and the newline is the 65th character.
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(text.back(), '\n');

    ClusterKey ka, kb;
    ASSERT_EQ(ka.load(a.c_str()), 1);
    ASSERT_EQ(kb.load(b.c_str()), 1);
    EXPECT_EQ(ka.length(), ClusterKey::GENERATED_KEY_BYTES);
    unsigned char ta[ClusterKey::TAG_BYTES], tb[ClusterKey::TAG_BYTES];
    ASSERT_EQ(ka.hmac("x", 1, ta), 1);
    ASSERT_EQ(kb.hmac("x", 1, tb), 1);
    EXPECT_NE(std::memcmp(ta, tb, sizeof ta), 0) << "two generated keys are the same";
}

TEST(ClusterKeyGenerate, NeverReplacesAnExistingPath) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string existing = dir.file("existing.key");
    write_file(existing, "keep me");
    const std::string target = dir.file("target");
    const std::string link = dir.file("link.key");
    // The link dangles on purpose: target does not exist, so its appearance after generate would
    // prove that the file was created through the link.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    LogCapture log;
    EXPECT_EQ(ClusterKey::generate(existing.c_str()), 0);
    EXPECT_EQ(read_all(existing), "keep me");
    EXPECT_EQ(ClusterKey::generate(link.c_str()), 0);
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "generate followed a symbolic link";
    EXPECT_EQ(ClusterKey::generate(dir.file("no/such/dir.key").c_str()), 0);
    // One line for each of the three refusals above: the existing file, the link and the missing
    // directory.
    EXPECT_EQ(log.count("cannot create key file"), 3) << log.text();
}

TEST(ClusterKeyMac, VerifyAcceptsOnlyTheExactTagAndData) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ClusterKey key, other;
    fresh_key(dir, "k", key);
    fresh_key(dir, "o", other);

    const char data[] = "step node07.1.0";
    const std::size_t len = sizeof data - 1;
    unsigned char tag[ClusterKey::TAG_BYTES];
    ASSERT_EQ(key.hmac(data, len, tag), 1);
    EXPECT_EQ(key.verify(data, len, tag), 1);
    EXPECT_EQ(other.verify(data, len, tag), 0);
    EXPECT_EQ(key.verify(data, len - 1, tag), 0);

    // Flips one bit in bytes 0, 7, 14, 21 and 28, each time in a new copy of the good tag, so a
    // comparison that stopped early would be noticed.
    for (int i = 0; i < ClusterKey::TAG_BYTES; i += 7) {
        unsigned char bad[ClusterKey::TAG_BYTES];
        std::memcpy(bad, tag, sizeof bad);
        bad[i] ^= 0x01;
        EXPECT_EQ(key.verify(data, len, bad), 0) << "tag byte " << i;
    }
    char altered[sizeof data];
    std::memcpy(altered, data, sizeof data);
    // Turns the 'n' of "node07" into 'N', leaving the length unchanged.
    altered[5] ^= 0x20;
    EXPECT_EQ(key.verify(altered, len, tag), 0);

    // Empty data has a tag of its own.
    unsigned char empty_tag[ClusterKey::TAG_BYTES];
    // A null pointer is accepted when the length is 0, and it must give the same tag as the empty
    // string verified next.
    ASSERT_EQ(key.hmac(nullptr, 0, empty_tag), 1);
    EXPECT_EQ(key.verify("", 0, empty_tag), 1);
}

TEST(ClusterKeyMac, NoKeyMeansNoTagAndNoMatch) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ClusterKey key;
    unsigned char tag[ClusterKey::TAG_BYTES];
    // Filled with a nonzero pattern so that the zeros found after the failed hmac must have been
    // written by it.
    std::memset(tag, 0xAA, sizeof tag);
    EXPECT_EQ(key.hmac("abc", 3, tag), 0);
    unsigned char zero[ClusterKey::TAG_BYTES] = {};
    EXPECT_EQ(std::memcmp(tag, zero, sizeof tag), 0);
    // The tag is now all zeros, exactly what the failed hmac left. Verification without a key must
    // refuse outright and not compare against such a buffer.
    EXPECT_EQ(key.verify("abc", 3, tag), 0);

    fresh_key(dir, "k", key);
    // Makes a genuine tag first, so the refusal after clear() can only come from the missing key.
    ASSERT_EQ(key.hmac("abc", 3, tag), 1);
    key.clear();
    EXPECT_FALSE(key.loaded());
    EXPECT_EQ(key.verify("abc", 3, tag), 0);
}
