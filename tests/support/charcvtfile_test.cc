// Unicode files: content converted through the file's converter in both
// directions, characters cut by the buffer's edge, conversion failures, and
// CheckType's choice of FST_UNICODE by the file character set.

#include "stdhdrs.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "charcvt.h"
#include "error.h"
#include "filesys.h"
#include "msgsupp.h"
#include "tempdir.h"

using CS = CharSetCvt::CharSet;

namespace
{

std::unique_ptr<CharSetCvt> Find(CS from, CS to)
{
    return std::unique_ptr<CharSetCvt>(CharSetCvt::FindCvt(from, to));
}

std::string Convert(CS from, CS to, const std::string &in)
{
    auto c = Find(from, to);
    int len = 0;
    char *out = c->FastCvt(in.data(), (int)in.size(), &len);
    return out ? std::string(out, len) : "<failed>";
}

// A file of FST_UNICODE with `cvt` (not owned) as its converter.
std::unique_ptr<FileSys> UnicodeFile(const std::string &path, CharSetCvt *cvt,
                                     FileSysType type = FST_UNICODE)
{
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(path.c_str());
    f->Translator(cvt);
    return f;
}

void WriteAll(FileSys *f, const std::string &text, Error *e)
{
    f->Open(FOM_WRITE, e);
    f->Write(text.data(), (int)text.size(), e);
    f->Close(e);
}

std::string ReadAll(FileSys *f, Error *e)
{
    StrBuf buf;
    f->Open(FOM_READ, e);
    f->ReadWhole(&buf, e);
    f->Close(e);
    return std::string(buf.Text(), buf.Length());
}

bool Holds(const Error &e, const ErrorId &id)
{
    for (int i = 0; ErrorId *got = e.GetId(i); ++i)
    {
        if (got->code == id.code)
            return true;
    }
    return false;
}

// About three buffers of text, with characters of 1, 2 and 3 bytes so that
// one of them straddles every buffer edge whatever the conversion.
std::string LongJapanese()
{
    std::string line = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E x\xEF\xBD\xB1\n";
    std::string text;
    while (text.size() < 3 * FileBufferSize)
        text += line;
    return text;
}

// Restores the process-wide file character set.
struct ScopedCharSet
{
    explicit ScopedCharSet(int c) : old(FileSys::GetCharSet()) { FileSys::SetCharSet(c); }
    ~ScopedCharSet() { FileSys::SetCharSet(old); }
    int old;
};

} // namespace

TEST(CharCvtFile, WritesAndReadsThroughTheConverterAcrossBufferEdges)
{
    TempDir dir;
    const std::string text = LongJapanese();
    const struct
    {
        CS set;
        FileSysType type;
        std::string eol;
    } cases[] = {
        {CS::CS_SHIFTJIS, FST_UNICODE, "\n"},
        {CS::CS_EUCJP, FST_UNICODE, "\n"},
        {CS::CS_UTF16, FST_UNICODE, "\n"},
        {CS::CS_SHIFTJIS, FST_UNICODE | FST_L_CRLF, "\r\n"},
    };
    for (const auto &c : cases)
    {
        std::string path = dir.File("f" + std::to_string(c.set) + "_" + std::to_string(c.type));
        auto toLocal = Find(CS::CS_UTF8, c.set);
        auto toServer = Find(c.set, CS::CS_UTF8);

        Error e;
        WriteAll(UnicodeFile(path, toLocal.get(), c.type).get(), text, &e);
        ASSERT_FALSE(e.Test()) << c.set;

        std::string disk = text;
        if (c.eol != "\n")
        {
            disk.clear();
            for (char ch : text)
                disk += ch == '\n' ? c.eol : std::string(1, ch);
        }
        EXPECT_EQ(dir.Read(path.substr(dir.Path().size() + 1)), Convert(CS::CS_UTF8, c.set, disk))
            << c.set;

        EXPECT_EQ(ReadAll(UnicodeFile(path, toServer.get(), c.type).get(), &e), text) << c.set;
        EXPECT_FALSE(e.Test()) << c.set;
    }
}

TEST(CharCvtFile, WithoutAConverterBytesPassUnchanged)
{
    TempDir dir;
    std::string path = dir.Write("raw", "caf\xE9\n");
    Error e;
    EXPECT_EQ(ReadAll(UnicodeFile(path, nullptr).get(), &e), "caf\xE9\n");
    EXPECT_FALSE(e.Test());
}

TEST(CharCvtFile, NoMappingFailsTheReadOrWrite)
{
    TempDir dir;
    auto toLatin = Find(CS::CS_UTF8, CS::CS_ISO8859_1);
    Error e;
    WriteAll(UnicodeFile(dir.File("w"), toLatin.get()).get(), "price 5\xE2\x82\xAC\n", &e);
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(Holds(e, MsgSupp::NoTrans));

    // 0x81 is no character of code page 1252.
    std::string path = dir.Write("r", "ab\x81 cd");
    auto fromAnsi = Find(CS::CS_WINANSI, CS::CS_UTF8);
    Error r;
    auto f = UnicodeFile(path, fromAnsi.get());
    f->Open(FOM_READ, &r);
    char buf[64];
    EXPECT_EQ(f->Read(buf, sizeof buf, &r), -1);
    EXPECT_TRUE(Holds(r, MsgSupp::NoTrans));
    f->Close(&r);
}

TEST(CharCvtFile, CharacterCutByTheEndIsReported)
{
    TempDir dir;

    // The file ends with the lead byte of a two-byte Shift_JIS character.
    std::string path = dir.Write("cut", "ok\x93\xFA\x93");
    auto fromSjis = Find(CS::CS_SHIFTJIS, CS::CS_UTF8);
    Error r;
    EXPECT_EQ(ReadAll(UnicodeFile(path, fromSjis.get()).get(), &r), "ok\xE6\x97\xA5");
    EXPECT_TRUE(Holds(r, MsgSupp::PartialChar));

    // The writer stops in the middle of a UTF-8 character: what came before
    // is written, the piece is reported.
    auto toSjis = Find(CS::CS_UTF8, CS::CS_SHIFTJIS);
    Error w;
    WriteAll(UnicodeFile(dir.File("w"), toSjis.get()).get(), "ok\xE6\x97", &w);
    EXPECT_TRUE(Holds(w, MsgSupp::PartialChar));
    EXPECT_EQ(dir.Read("w"), "ok");
}

TEST(CharCvtFile, CheckTypeChoosesUnicodeByTheFileCharacterSet)
{
    TempDir dir;
    const struct
    {
        const char *content;
        int charSet;
        FileSysType expected;
    } cases[] = {
        {"caf\xE9\n", CS::CS_NONE, FST_TEXT},
        {"caf\xE9\n", CS::CS_ISO8859_1, FST_UNICODE},
        {"plain ascii\n", CS::CS_ISO8859_1, FST_TEXT},
        {"plain ascii\n", CS::CS_SHIFTJIS, FST_TEXT},
        {"\x93\xFA\x96\x7B\n", CS::CS_SHIFTJIS, FST_UNICODE},
        {"\xA0\xA0\n", CS::CS_SHIFTJIS, FST_TEXT}, // no such characters
        {"ab\x81\n", CS::CS_WINANSI, FST_TEXT},    // no mapping
        {"ab\x93", CS::CS_SHIFTJIS, FST_UNICODE},  // a cut character is still the set
        {"caf\xC3\xA9\n", CS::CS_UTF8, FST_UNICODE},
        {"caf\xE9\n", -1, FST_TEXT}, // an unknown set has no converter
    };
    for (const auto &c : cases)
    {
        ScopedCharSet cs(c.charSet);
        std::string path = dir.Write("t", c.content);
        std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
        f->Set(path.c_str());
        EXPECT_EQ(f->CheckType(), c.expected) << c.content << " " << c.charSet;
    }

    ScopedCharSet cs(CS::CS_ISO8859_1);
    std::string script = dir.Write("x", "#!/bin/sh\necho caf\xE9\n", 0755);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(script.c_str());
    EXPECT_EQ(f->CheckType(), FST_XUNICODE);
}
