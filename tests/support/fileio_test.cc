// Reading and writing real files: line-ending translation both ways,
// ReadLine and ReadWhole, standard input, and the errors of a failed open.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/wait.h>

#include "error.h"
#include "filesys.h"
#include "msgos.h"
#include "strbuf.h"
#include "tempdir.h"

namespace
{

// Sets up a FileSys by name and permissions and then opens it. The object comes back even when the
// open fails, with the failure left in e, so a caller has to test e before it reads or writes.
std::unique_ptr<FileSys> Open(FileSysType type, const std::string &path, FileOpenMode mode,
                              Error *e)
{
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    f->Set(path.c_str());
    // Has to come before the open: a file written without any Perms call ends up read-only once
    // closed, as SyncAndPermsOnClose checks.
    f->Perms(FPM_RW);
    f->Open(mode, e);
    return f;
}

// Everything Read delivers, in requests of `chunk` bytes.
std::string ReadAll(FileSysType type, const std::string &path, int chunk = 4096)
{
    Error e;
    std::unique_ptr<FileSys> f = Open(type, path, FOM_READ, &e);
    EXPECT_FALSE(e.Test());
    std::string out;
    std::string buf(chunk, '\0');
    int n;
    // The loop stops on zero as well as on a negative count, so n outlives it and the check below
    // can tell end of file from a failed read.
    while ((n = f->Read(&buf[0], chunk, &e)) > 0)
        out.append(buf.data(), n);
    EXPECT_EQ(0, n);
    f->Close(&e);
    EXPECT_FALSE(e.Test());
    return out;
}

// Returns void because the ASSERT macros leave by a plain return. A failed assertion ends only
// this helper; the calling test carries on and fails on its own comparison.
void WriteAll(FileSysType type, const std::string &path, const std::string &content)
{
    Error e;
    std::unique_ptr<FileSys> f = Open(type, path, FOM_WRITE, &e);
    ASSERT_FALSE(e.Test());
    f->Write(content.data(), (int)content.size(), &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test());
}

// One pairing of bytes on disk with the bytes the program sees, used by the read test from left to
// right and by the write test from right to left. Both are C strings, so a case cannot hold a NUL.
struct LineCase
{
    FileSysType type;
    const char *disk;
    const char *memory;
};

TEST(FileIOBuffer, ReadTranslatesLineEndings)
{
    // FST_L_CRLF folds only a CR directly followed by LF. In "\r\r\n\n" the first CR is followed
    // by another CR and stays, the second joins its LF, and the last LF passes through, giving
    // "\r\n\n". FST_L_CR turns each CR into LF without looking further, so a CR LF becomes two
    // LFs. FST_BINARY ignores the line-ending flag.
    const LineCase cases[] = {
        {FST_TEXT, "a\r\nb", "a\r\nb"},
        {FST_TEXT | FST_L_CRLF, "a\r\nb", "a\nb"},
        {FST_TEXT | FST_L_CR, "a\r\nb", "a\n\nb"},
        {FST_TEXT | FST_L_LFCRLF, "a\r\nb\nc", "a\nb\nc"},
        {FST_TEXT | FST_L_CRLF, "a\rb\r", "a\rb\r"},
        {FST_TEXT | FST_L_CRLF, "\r\r\n\n", "\r\n\n"},
        {FST_BINARY | FST_L_CRLF, "a\r\nb", "a\r\nb"},
    };
    TempDir dir;
    for (const LineCase &c : cases)
    {
        std::string path = dir.Write("in", c.disk);
        EXPECT_EQ(c.memory, ReadAll(c.type, path)) << std::hex << c.type << " " << c.disk;
        // One byte at a time: every CR is the last byte of a request.
        EXPECT_EQ(c.memory, ReadAll(c.type, path, 1)) << std::hex << c.type << " " << c.disk;
    }
}

TEST(FileIOBuffer, WriteTranslatesLineEndings)
{
    // FST_L_LFCRLF takes both endings when reading but writes a bare LF, so CR LF files of that
    // type do not come back unchanged after a read and a write.
    const LineCase cases[] = {
        {FST_TEXT, "a\nb", "a\nb"},
        {FST_TEXT | FST_L_CRLF, "a\r\nb", "a\nb"},
        {FST_TEXT | FST_L_CR, "a\rb", "a\nb"},
        {FST_TEXT | FST_L_LFCRLF, "a\nb", "a\nb"},
        {FST_TEXT | FST_L_CRLF, "\r\n\r\n", "\n\n"},
    };
    TempDir dir;
    for (const LineCase &c : cases)
    {
        std::string path = dir.File("out");
        // Clears the output of the previous case so that each write starts without a file. The
        // first time there is nothing to remove, and the result is ignored.
        unlink(path.c_str());
        WriteAll(c.type, path, c.memory);
        EXPECT_EQ(c.disk, dir.Read("out")) << std::hex << c.type;
    }
}

// A CR LF pair straddling the buffer boundary in both directions: on disk
// the CR is the buffer's last byte, and a written LF whose CR fills the
// buffer goes in after the flush.
TEST(FileIOBuffer, CrLfNeverSplitAcrossRefill)
{
    TempDir dir;
    // The offset of the CR on disk. At FileBufferSize - 1 the CR ends the first buffer and its LF
    // begins the next; at FileBufferSize the pair opens the second buffer; 2 * FileBufferSize - 1
    // repeats the split one refill later.
    for (int at : {FileBufferSize - 1, FileBufferSize, FileBufferSize + 1, 2 * FileBufferSize - 1})
    {
        std::string memory(at, 'x');
        memory += "\nyz\n";
        std::string disk(at, 'x');
        disk += "\r\nyz\r\n";

        std::string path = dir.Write("in", disk);
        EXPECT_EQ(memory, ReadAll(FST_TEXT | FST_L_CRLF, path)) << at;
        EXPECT_EQ(memory, ReadAll(FST_TEXT | FST_L_CRLF, path, 7)) << at;

        unlink(dir.File("out").c_str());
        WriteAll(FST_TEXT | FST_L_CRLF, dir.File("out"), memory);
        EXPECT_EQ(disk, dir.Read("out")) << at;
    }
}

TEST(FileIOBuffer, LargeRawRoundTrip)
{
    TempDir dir;
    std::string content;
    // Because 7 is odd, 256 successive values of i give 256 different bytes, NUL, CR and LF among
    // them, so a translation in a raw type would show up. The 17 extra bytes leave a tail after
    // the whole buffers.
    for (int i = 0; i < 3 * FileBufferSize + 17; i++)
        content += (char)(i * 7);
    WriteAll(FST_TEXT, dir.File("big"), content);
    EXPECT_EQ(content, dir.Read("big"));
    EXPECT_EQ(content, ReadAll(FST_TEXT, dir.File("big"), 1000));
    EXPECT_EQ(content, ReadAll(FST_BINARY, dir.File("big"), 1000));
}

std::vector<std::string> Lines(const std::string &path)
{
    Error e;
    std::unique_ptr<FileSys> f = Open(FST_TEXT, path, FOM_READ, &e);
    std::vector<std::string> lines;
    StrBuf line;
    // ReadLine returns zero both at the end and on an error; the check of e after the loop
    // separates the two.
    while (f->ReadLine(&line, &e))
    {
        EXPECT_EQ('\0', line.Text()[line.Length()]);
        // The length is passed along because a line may contain a NUL, as the "n\0l" case does.
        lines.emplace_back(line.Text(), line.Length());
    }
    EXPECT_FALSE(e.Test());
    f->Close(&e);
    return lines;
}

TEST(FileSysReadLine, PiecesAndEndings)
{
    TempDir dir;
    using V = std::vector<std::string>;
    // The LF is dropped from each line, and a final LF does not start another, empty line. A last
    // line without LF still counts, and since FST_TEXT is raw a CR before the LF stays in the
    // text.
    EXPECT_EQ((V{"x", "", "y"}), Lines(dir.Write("a", "x\n\ny")));
    EXPECT_EQ((V{"x"}), Lines(dir.Write("b", "x\n")));
    EXPECT_EQ((V{}), Lines(dir.Write("c", "")));
    EXPECT_EQ((V{"", ""}), Lines(dir.Write("d", "\n\n")));
    EXPECT_EQ((V{"a\r", "b"}), Lines(dir.Write("e", "a\r\nb")));
    EXPECT_EQ((V{std::string("n\0l", 3)}), Lines(dir.Write("f", std::string("n\0l\n", 4))));

    // A line longer than 4096 bytes arrives in pieces: 5000 gives 4096 and then 904. Nothing in
    // the collected strings marks the first piece as incomplete.
    std::string longLine(5000, 'q');
    V pieces = Lines(dir.Write("g", longLine + "\nend\n"));
    ASSERT_EQ(3u, pieces.size());
    EXPECT_EQ(std::string(4096, 'q'), pieces[0]);
    EXPECT_EQ(std::string(904, 'q'), pieces[1]);
    EXPECT_EQ("end", pieces[2]);
}

TEST(FileSysReadWhole, ContentAndTerminator)
{
    TempDir dir;
    // Zero checks that an empty file still gives a terminated string.
    for (size_t size : {(size_t)0, (size_t)1, (size_t)4096, (size_t)10000})
    {
        std::string content(size, 'w');
        Error e;
        std::unique_ptr<FileSys> f = Open(FST_BINARY, dir.Write("w", content), FOM_READ, &e);
        StrBuf all;
        f->ReadWhole(&all, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(content, std::string(all.Text(), all.Length()));
        EXPECT_EQ('\0', all.Text()[all.Length()]);
    }
}

TEST(FileIOBinary, OpenMissingFileRecordsTheOperation)
{
    TempDir dir;
    // The parent directory is missing too, so the open for write fails as well instead of creating
    // the file.
    std::string path = dir.File("no/such");
    for (FileOpenMode m : {FOM_READ, FOM_WRITE})
    {
        Error e;
        std::unique_ptr<FileSys> f = Open(FST_TEXT, path, m, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_EQ(MsgOs::Sys.code, e.GetId(0)->code);
        StrBuf text;
        e.Fmt(text);
        std::string op = m == FOM_READ ? "open for read: " : "open for write: ";
        EXPECT_EQ(op + path + ": No such file or directory", text.Text());
        EXPECT_EQ(-1, f->GetFd());
    }
}

TEST(FileIOBinary, ExclusiveModifierRefusesExistingFile)
{
    TempDir dir;
    std::string path = dir.Write("x", "keep");
    Error e;
    std::unique_ptr<FileSys> f = Open(FST_BINARY | FST_M_EXCL, path, FOM_WRITE, &e);
    EXPECT_TRUE(e.Test());
    // The refusal has to come before any truncation, or the old content would be lost.
    EXPECT_EQ("keep", dir.Read("x"));
}

TEST(FileIOBinary, SyncAndPermsOnClose)
{
    TempDir dir;
    std::string path = dir.File("rcs");
    Error e;
    // No Perms call follows, so the default permissions apply when the file is closed.
    std::unique_ptr<FileSys> f(FileSys::Create(FST_RCS));
    f->Set(path.c_str());
    f->Open(FOM_WRITE, &e);
    f->Write(StrRef("v\n"), &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test());
    struct stat sb;
    ASSERT_EQ(0, stat(path.c_str(), &sb));
    // Read-only by default; executable type keeps the execute bits.
    EXPECT_EQ(0, sb.st_mode & 0222);
    EXPECT_NE(0, sb.st_mode & 0100);
}

TEST(FileIOBinary, ModTimeIsSetOnClose)
{
    TempDir dir;
    Error e;
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(dir.File("t").c_str());
    // The time is handed over as decimal text in seconds since the epoch, before the open; it is
    // expected on the file after Close.
    StrRef when("1000000000");
    f->ModTime(&when);
    f->Open(FOM_WRITE, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(1000000000, f->StatModTime());
}

// Standard input is read for "-" and never closed; run in a child whose
// standard input is a pipe.
TEST(FileIOBinary, DashIsStandardInput)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(5, write(fds[1], "in\nz\n", 5));
    // Closed before the fork, so neither process holds a write end, and a read past the five bytes
    // would see end of file instead of blocking.
    close(fds[1]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        dup2(fds[0], 0);
        Error e;
        std::unique_ptr<FileSys> f = Open(FST_BINARY, "-", FOM_READ, &e);
        char buf[3];
        // Exactly three of the five bytes are asked for. The object must not read ahead, or the z
        // would be gone from the pipe when the child reads it directly.
        int ok =
            !e.Test() && f->GetFd() == 0 && f->Read(buf, 3, &e) == 3 && !memcmp(buf, "in\n", 3);
        f->Close(&e);
        // Still open: the rest is readable directly.
        char c;
        ok = ok && read(0, &c, 1) == 1 && c == 'z';
        // Leaves without running the test framework's exit code a second time; the result travels
        // in the exit status.
        _exit(ok ? 0 : 1);
    }
    close(fds[0]);
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
