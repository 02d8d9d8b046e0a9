// MD5 against the test suite of RFC 1321, in the upper-case text form the
// password challenge sends.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>

#include "strbuf.h"
#include "md5.h"

namespace
{

// The length is passed explicitly, so zero bytes in the input are hashed like others.
std::string Digest(const std::string &input)
{
    MD5 md5;
    md5.Update(StrRef(input.data(), (int)input.size()));
    StrBuf out;
    md5.Final(out);
    return std::string(out.Text(), out.Length());
}

TEST(MD5Test, Rfc1321SuiteInUpperCase)
{
    // The lengths matter as well as the texts. With 62 bytes, the padding byte and the 8-byte
    // length no longer fit in one 64-byte block, so a second is needed; 80 bytes fill a block and
    // leave 16 over.
    struct
    {
        const char *input;
        const char *digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Digest(c.input), c.digest) << "input '" << c.input << "'";
}

TEST(MD5Test, TextIsNulTerminatedAndReplacesTheBuffer)
{
    MD5 md5;
    StrBuf out;
    // These 50 characters exceed the 32 of a digest, so a leftover tail would show. Without an
    // Update the result is the digest of empty input.
    out.Set("left over from before, longer than any digest text");
    md5.Final(out);
    EXPECT_EQ(out.Length(), MD5::DigestDigits);
    EXPECT_EQ(strlen(out.Text()), (size_t)MD5::DigestDigits);
    EXPECT_STREQ(out.Text(), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(MD5Test, UpdatesInPiecesEqualOneUpdate)
{
    MD5 md5;
    md5.Update(StrRef("message "));
    // An empty piece in the middle must not disturb the bytes already held.
    md5.Update(StrRef(""));
    md5.Update(StrRef("digest"));
    StrBuf out;
    md5.Final(out);
    EXPECT_STREQ(out.Text(), "F96B697D7CB7938D525A2F31AAF161D0");
}

// The three bytes 'a', NUL, 'b'; the digest was computed apart from this
// code (printf 'a\0b' | md5sum).
TEST(MD5Test, EmbeddedNulAndTheBytesAfterItCount)
{
    // The count 3 is needed: built from the pointer alone, the string would end at the zero byte
    // and hold just "a".
    EXPECT_EQ(Digest(std::string("a\0b", 3)), "70350F6027BCE3713F6B76473084309B");
}

TEST(MD5Test, BinaryFinalGivesTheRfcBytesInOrder)
{
    MD5 md5;
    md5.Update(StrRef("abc"));
    // An array argument selects the Final that writes raw bytes; the first, 0x90, matches the
    // leading "90" of the text form.
    unsigned char bytes[MD5::DigestBytes];
    md5.Final(bytes);
    const unsigned char expect[MD5::DigestBytes] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(memcmp(bytes, expect, sizeof bytes), 0);
}

TEST(MD5Test, SpentObjectKeepsItsDigest)
{
    MD5 md5;
    md5.Update(StrRef("abc"));
    StrBuf first, second;
    md5.Final(first);
    // The first Final closes the digest, so this input must leave no trace in the second.
    md5.Update(StrRef("more"));
    md5.Final(second);
    EXPECT_STREQ(first.Text(), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_STREQ(second.Text(), first.Text());
}

} // namespace
