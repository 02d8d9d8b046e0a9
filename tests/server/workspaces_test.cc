// The workspace file: parsing literal and malformed texts, and lines of any
// length. The users file beside it.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>

#include "strbuf.h"
#include "error.h"
#include "../../server/users.h"
#include "../../server/workspaces.h"
#include "zqdharness.h"

namespace
{

// Returns the value of field `f` in record `i` as a string. A field the record lacks gives
// "<absent>", so the tests can tell it from one written with no value: "Host:" gives "", while a
// record without a MapState line gives "<absent>".
std::string Field(const WorkspaceFile &file, int i, WorkspaceFieldId f)
{
    StrRef value;
    if (!file.Get(i, f, value))
        return "<absent>";
    // Copied by length, so the comparison covers the whole value and doesn't depend on where a
    // terminator lies.
    return std::string(value.Text(), value.Length());
}

std::string Formatted(const Error &e)
{
    StrBuf text;
    e.Fmt(text, EF_PLAIN);
    return text.Text();
}

TEST(WorkspaceFile, ParsesRecordsSeparatedByBlankLines)
{
    WorkspaceFile file;
    Error e;
    // Two lines in a row, one holding only a space and a tab, separate the records, yet no empty
    // record arises between them. The comment inside the first record doesn't split it, and the
    // last line counts though no newline ends it.
    ASSERT_TRUE(file.Parse("# header\n"
                           "Client: ws1\n"
                           "Owner:  jo  \n"
                           "Host:\n"
                           "  # a comment inside a record\n"
                           "Description: a: b\r\n"
                           " \t\n"
                           "\n"
                           "Client: ws2\n"
                           "MapState: 2x",
                           "ws.txt", &e))
        << Formatted(e);
    ASSERT_EQ(file.Count(), 2);
    EXPECT_EQ(Field(file, 0, WF_CLIENT), "ws1");
    EXPECT_EQ(Field(file, 0, WF_OWNER), "jo");
    EXPECT_EQ(Field(file, 0, WF_HOST), "");
    EXPECT_EQ(Field(file, 0, WF_MAPSTATE), "<absent>");
    // The name ends at the first colon, so the second stays in the value; the carriage return is
    // dropped.
    EXPECT_EQ(Field(file, 0, WF_DESCRIPTION), "a: b");
    EXPECT_EQ(Field(file, 1, WF_MAPSTATE), "2x");
    EXPECT_EQ(file.Find("ws2"), 1);
    EXPECT_EQ(file.Find("ws3"), -1);

    // Parsing again replaces the two records held so far, and an empty text is a valid file of no
    // records.
    ASSERT_TRUE(file.Parse("", "ws.txt", &e));
    EXPECT_EQ(file.Count(), 0);
}

TEST(WorkspaceFile, RefusesMalformedTexts)
{
    struct Case
    {
        const char *text;
        const char *message;
    } cases[] = {
        {"Client ws1\n", "ws.txt, line 1: expected a field, 'Name: value'"},
        {"Client: ws1\nowner: jo\n", "ws.txt, line 2: unknown field 'owner'"},
        {"Client: ws1\nHost: a\nHost: b\n",
         "ws.txt, line 3: field 'Host' given twice in one record"},
        {"Client: ws1\n\nClient: ws1\n", "ws.txt, line 3: workspace 'ws1' is defined twice"},
        {": value\n", "ws.txt, line 1: unknown field ''"},
        {"\x01\xff:\n", "ws.txt, line 1: unknown field '\x01\xff'"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text);
        WorkspaceFile file;
        Error e;
        EXPECT_FALSE(file.Parse(c.text, "ws.txt", &e));
        EXPECT_EQ(Formatted(e), c.message);
        // A refused text leaves no records at all, not even those before the bad line, such as the
        // valid "Client: ws1" ahead of "owner: jo".
        EXPECT_EQ(file.Count(), 0);
    }
}

// A line is one line however long it is: what looks like a field or a user
// past any buffer's length stays inside the line it is part of.
TEST(LineFiles, ALongLineIsOneLine)
{
    const std::string padding(10000, 'x');
    WorkspaceFile file;
    Error e;
    // If the long Description were cut into pieces, "Client: evil" could be taken for a field.
    // Host comes after a long comment, which shows that parsing resumes at the right line.
    ASSERT_TRUE(file.Parse("Client: ws1\nDescription: " + padding + "Client: evil\nOwner: jo\n" +
                               "# " + padding + "\nHost: h\n",
                           "ws.txt", &e))
        << Formatted(e);
    ASSERT_EQ(file.Count(), 1);
    EXPECT_EQ(Field(file, 0, WF_DESCRIPTION), padding + "Client: evil");
    EXPECT_EQ(Field(file, 0, WF_HOST), "h");
    EXPECT_EQ(file.Find("evil"), -1);

    EXPECT_FALSE(file.Parse("Client: a\n" + padding + "\nOwner: b\n", "ws.txt", &e));
    EXPECT_EQ(Formatted(e), "ws.txt, line 2: expected a field, 'Name: value'");

    TempDir dir;
    const std::string digest = "D41D8CD98F00B204E9800998ECF8427E";
    dir.Write("users", "# " + padding + " mallory " + digest + "\njo " + digest + "\n");
    UserTable users;
    // `e` still holds the error of the parse refused above.
    e.Clear();
    ASSERT_TRUE(users.Load(dir.File("users").c_str(), &e)) << Formatted(e);
    EXPECT_EQ(users.Digest("mallory"), nullptr);
    ASSERT_NE(users.Digest("jo"), nullptr);

    // The second word is 10032 characters long and ends in a valid digest, which must not be
    // accepted on the strength of its last 32.
    dir.Write("users", "jo " + padding + digest + "\n");
    EXPECT_FALSE(users.Load(dir.File("users").c_str(), &e));
    EXPECT_EQ(Formatted(e),
              dir.File("users") + ", line 1: a password digest is 32 hexadecimal digits");
}

TEST(UserTable, HoldsDigestsOnly)
{
    StrBuf digest;
    UserTable::DigestOf(StrRef(""), digest);
    EXPECT_STREQ(digest.Text(), "D41D8CD98F00B204E9800998ECF8427E");
    // Text that already has the form of a digest comes back unchanged, lower case included; it is
    // loading a users file that turns digests to upper case.
    UserTable::DigestOf(StrRef("0123456789abcdef0123456789abcdef"), digest);
    EXPECT_STREQ(digest.Text(), "0123456789abcdef0123456789abcdef");

    TempDir dir;
    // Kept in the client's form, upper case, whatever the file's case.
    dir.Write("users", "# who\n\n  jo D41D8CD98F00B204E9800998ECF8427E\n"
                       "bo d41d8cd98f00b204e9800998ecf8427e\n");
    UserTable users;
    Error e;
    ASSERT_TRUE(users.Load(dir.File("users").c_str(), &e));
    for (const char *user : {"jo", "bo"})
    {
        // Stops the test here if the user is missing, since the next line dereferences the
        // pointer.
        ASSERT_NE(users.Digest(user), nullptr);
        EXPECT_EQ(*users.Digest(user), "D41D8CD98F00B204E9800998ECF8427E");
    }
    EXPECT_EQ(users.Digest("al"), nullptr);

    struct Case
    {
        const char *text, *reason;
    } cases[] = {
        {"jo\n", "expected a user name and a password digest"},
        {"jo secret\n", "line 1: a password digest is 32 hexadecimal digits"},
        {"al D41D8CD98F00B204E9800998ECF8427E\njo D41D8CD98F00B204E9800998ECF8427G\n",
         "line 2: a password digest is 32 hexadecimal digits"},
        {"jo D41D8CD98F00B204E9800998ECF8427E extra\n",
         "expected a user name and a password digest"},
        {"jo D41D8CD98F00B204E9800998ECF8427E\njo D41D8CD98F00B204E9800998ECF8427E\n",
         "the user is named twice"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text);
        dir.Write("users", c.text);
        e.Clear();
        EXPECT_FALSE(users.Load(dir.File("users").c_str(), &e));
        // Only part of the message is compared, as the whole also names the file in the temporary
        // directory.
        EXPECT_NE(Formatted(e).find(c.reason), std::string::npos) << Formatted(e);
        // The same table is reused, and it held jo before the first case. A failed load must
        // therefore drop the earlier users, and also a valid line read before the bad one, as in
        // the last case.
        EXPECT_EQ(users.Digest("jo"), nullptr);
    }
}

} // namespace
