// FileSys: the class table, CheckType on real files, temporary files and
// their clean-up (also on an interrupt), and the whole-file operations.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/wait.h>

#include "error.h"
#include "filesys.h"
#include "signaler.h"
#include "strarray.h"
#include "strbuf.h"
#include "tempdir.h"

namespace
{

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

TEST(FileSysCreate, ClassTable)
{
    // One row per type: the class Create should choose and the line type it should carry. A null
    // class means that Create returns null, as it does for FST_BINARY with FST_M_APPEND although
    // FST_ATEXT has an append class.
    struct Case
    {
        FileSysType type;
        const char *cls; // null: no class
        LineType lineType;
    } cases[] = {
        {FST_TEXT, "buffer", LT_RAW},
        {FST_TEXT | FST_L_CRLF, "buffer", LT_CRLF},
        {FST_TEXT | FST_L_CR, "buffer", LT_CR},
        {FST_TEXT | FST_L_LFCRLF, "buffer", LT_LFCRLF},
        {FST_RTEXT, "buffer", LT_RAW},
        {FST_XTEXT, "buffer", LT_RAW},
        {FST_RCS, "buffer", LT_RAW},
        {FST_UNICODE | FST_L_CRLF, "unicode", LT_CRLF},
        {FST_XUNICODE, "unicode", LT_RAW},
        {FST_BINARY, "binary", LT_RAW},
        {FST_XBINARY, "binary", LT_RAW},
        {FST_CBINARY, "binary", LT_RAW},
        {FST_ATEXT, "append", LT_RAW},
        {FST_SYMLINK, "symlink", LT_RAW},
        {FST_GZIP, nullptr, LT_RAW},
        {FST_RESOURCE, nullptr, LT_RAW},
        {FST_APPLETEXT, nullptr, LT_RAW},
        {FST_APPLEFILE, nullptr, LT_RAW},
        {FST_DIRECTORY, nullptr, LT_RAW},
        {FST_MISSING, nullptr, LT_RAW},
        {FST_BINARY | FST_M_APPEND, nullptr, LT_RAW},
    };
    for (const Case &c : cases)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(c.type));
        if (!c.cls)
        {
            EXPECT_EQ(nullptr, f) << std::hex << c.type;
            continue;
        }
        ASSERT_NE(nullptr, f) << std::hex << c.type;
        EXPECT_EQ(c.type, f->GetType());
        // The order of the casts matters. A dynamic_cast also succeeds for a base class, so a
        // derived class has to be asked for before the classes it derives from; otherwise it would
        // be reported under the base's name.
        std::string cls = dynamic_cast<FileIOUnicode *>(f.get())   ? "unicode"
                          : dynamic_cast<FileIOBuffer *>(f.get())  ? "buffer"
                          : dynamic_cast<FileIOAppend *>(f.get())  ? "append"
                          : dynamic_cast<FileIOBinary *>(f.get())  ? "binary"
                          : dynamic_cast<FileIOSymlink *>(f.get()) ? "symlink"
                                                                   : "?";
        EXPECT_EQ(c.cls, cls) << std::hex << c.type;
        // Only the buffered classes have a line type to ask for. For the binary, append and
        // symlink rows the LT_RAW in the table goes unchecked.
        if (auto *b = dynamic_cast<FileIOBuffer *>(f.get()))
        {
            EXPECT_EQ(c.lineType, b->GetLineType()) << std::hex << c.type;
        }
    }
}

TEST(FileSysCreate, TypePredicates)
{
    std::unique_ptr<FileSys> x(FileSys::Create(FST_XUNICODE));
    EXPECT_TRUE(x->IsExec());
    EXPECT_TRUE(x->IsTextual());
    EXPECT_TRUE(x->IsUnicode());
    std::unique_ptr<FileSys> b(FileSys::Create(FST_CBINARY));
    EXPECT_FALSE(b->IsExec());
    EXPECT_FALSE(b->IsTextual());
    EXPECT_FALSE(b->IsDeleteOnClose());
    // The type is an ordinary one; it is CreateTemp that sets the delete-on-close flag, which the
    // object from Create above does not have.
    std::unique_ptr<FileSys> t(FileSys::CreateTemp(FST_TEXT));
    EXPECT_TRUE(t->IsDeleteOnClose());
}

// Classifies what is on disk. The FST_BINARY given to Create is only a vehicle: CheckType reports
// what it finds under the name, not the type of the object.
FileSysType TypeOf(const std::string &path)
{
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(path.c_str());
    return f->CheckType();
}

TEST(FileSysCheckType, RealFiles)
{
    TempDir dir;
    // The content is a std::string so that a case can hold NULs, given with an explicit length.
    // The mode matters as well: with execute permission text is expected as FST_XTEXT and binary
    // content as FST_XBINARY. Several rows come in pairs around a length limit: "%PDF" alone is
    // still text while a longer PDF header is binary, and four bytes of GIF are plain binary while
    // five are recognised as FST_CBINARY.
    struct Case
    {
        const char *name;
        std::string content;
        int mode;
        FileSysType expected;
    } cases[] = {
        {"text", "plain ASCII\ttext\r\n\f\v", 0644, FST_TEXT},
        {"script", "#!/bin/sh\necho hi\n", 0755, FST_XTEXT},
        {"latin", "caf\xe9\n", 0644, FST_TEXT},
        {"nul", std::string("ab\0cd", 5), 0644, FST_BINARY},
        {"del", "ab\x7f", 0644, FST_BINARY},
        {"xbin",
         std::string("\x7f"
                     "ELF\0\0",
                     6),
         0755, FST_XBINARY},
        {"pdf", "%PDF-1.4 only printable text\n", 0644, FST_BINARY},
        {"pdf4", "%PDF", 0644, FST_TEXT},
        {"gif4", std::string("GIF\0", 4), 0644, FST_BINARY},
        {"gif5", std::string("GIF8\0", 5), 0644, FST_CBINARY},
        {"gzip", std::string("\x1f\x8b\x08\0\0\0", 6), 0644, FST_CBINARY},
        {"jpeg", std::string("\xff\xd8\xff\xe0\0\x10", 6), 0644, FST_CBINARY},
        {"jpeg2", std::string("\xff\xd8\xff\xee\0\x10", 6), 0644, FST_CBINARY},
        {"z", std::string("\x1f\x9d\x90\0\0", 5), 0644, FST_CBINARY},
        {"pack", std::string("\xff\x1f\0\0\0", 5), 0644, FST_CBINARY},
        {"empty", "", 0644, FST_EMPTY},
        // Binary bytes after the first 1024 are not looked at.
        {"late", std::string(1024, 'a') + std::string(1, '\0'), 0644, FST_TEXT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, TypeOf(dir.Write(c.name, c.content, c.mode))) << c.name;

    EXPECT_EQ(FST_MISSING, TypeOf(dir.File("missing")));
    EXPECT_EQ(FST_DIRECTORY, TypeOf(dir.MkDirs("sub")));
    ASSERT_EQ(0, mkfifo(dir.File("fifo").c_str(), 0644));
    EXPECT_EQ(FST_SPECIAL, TypeOf(dir.File("fifo")));
    // The target is relative to the directory of the link and names the first file written above.
    // The answer is still FST_SYMLINK, as for the dangling link below, so CheckType looks at the
    // link and not at what it points to.
    ASSERT_EQ(0, symlink("text", dir.File("link").c_str()));
    EXPECT_EQ(FST_SYMLINK, TypeOf(dir.File("link")));
    ASSERT_EQ(0, symlink("nowhere", dir.File("dangling").c_str()));
    EXPECT_EQ(FST_SYMLINK, TypeOf(dir.File("dangling")));

    // The superuser can read a file whatever its mode, so the unreadable case can only be produced
    // by an ordinary user.
    if (geteuid() != 0)
    {
        dir.Write("secret", "x", 0000);
        EXPECT_EQ(FST_CANTTELL, TypeOf(dir.File("secret")));
    }
}

TEST(FileSysCheckType, AsciiIsTextWhateverTheCharSet)
{
    TempDir dir;
    std::string path = dir.Write("ascii", "hello\n");
    // The character set is static state shared by the whole process. It is put back at the end so
    // that later tests see the value they would have seen without this one.
    int saved = FileSys::GetCharSet();
    for (int cs : {0, 1, 2, 4})
    {
        FileSys::SetCharSet(cs);
        EXPECT_EQ(FST_TEXT, TypeOf(path)) << cs;
    }
    FileSys::SetCharSet(saved);
}

TEST(FileSysStat, Flags)
{
    TempDir dir;
    // Takes a path to the flags Stat reports. Most checks below compare for equality, so they also
    // prove that no other flag is set.
    auto flags = [](const std::string &p)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
        f->Set(p.c_str());
        return f->Stat();
    };
    EXPECT_EQ(FSF_EXISTS | FSF_WRITEABLE, flags(dir.Write("rw", "x", 0644)));
    EXPECT_EQ(FSF_EXISTS | FSF_EMPTY, flags(dir.Write("ro", "", 0444)));
    EXPECT_EQ(FSF_EXISTS | FSF_WRITEABLE | FSF_EXECUTABLE, flags(dir.Write("x", "x", 0755)));
    // Only the three bits that matter are tested for the directory, which leaves open what Stat
    // says about its permissions.
    int d = flags(dir.MkDirs("d"));
    EXPECT_TRUE((d & FSF_DIRECTORY) && (d & FSF_SPECIAL) && (d & FSF_EXISTS));
    EXPECT_EQ(0, flags(dir.File("none")));
    ASSERT_EQ(0, symlink("none", dir.File("dangling").c_str()));
    // A dangling link has FSF_SYMLINK without FSF_EXISTS, so a caller that tests only for
    // existence would overlook it. With a target present, the flags of the target are added, here
    // those of the 0644 file "rw".
    EXPECT_EQ(FSF_SYMLINK, flags(dir.File("dangling")));
    ASSERT_EQ(0, symlink("rw", dir.File("link").c_str()));
    EXPECT_EQ(FSF_SYMLINK | FSF_EXISTS | FSF_WRITEABLE, flags(dir.File("link")));
}

// The last number of successive temporary names counts up by one.
TEST(FileSysTemp, NameSequence)
{
    TempDir dir;
    // Has to be in place before the objects are created, since the directory is chosen when the
    // name is made.
    ScopedEnv temp("TEMP", dir.Path().c_str());
    std::unique_ptr<FileSys> a(FileSys::CreateGlobalTemp(FST_TEXT));
    std::unique_ptr<FileSys> b(FileSys::CreateGlobalTemp(FST_TEXT));
    // A name is the directory, "/tmp.", the process id, a dot and a running number.
    std::string prefix = dir.Path() + "/tmp." + std::to_string(getpid()) + ".";
    std::string an = a->Name(), bn = b->Name();
    ASSERT_EQ(prefix, an.substr(0, prefix.size()));
    ASSERT_EQ(prefix, bn.substr(0, prefix.size()));
    // Only the difference is checked: the number itself depends on how many temporary names this
    // process has made before.
    EXPECT_EQ(std::stoi(an.substr(prefix.size())) + 1, std::stoi(bn.substr(prefix.size())));
}

TEST(FileSysTemp, DirectoryChoice)
{
    TempDir dir;
    std::string t1 = dir.MkDirs("t1"), t2 = dir.MkDirs("t2");
    // TEMP is preferred, then TMP, and /tmp is the last resort. An empty TEMP is passed over just
    // like a null one.
    struct Case
    {
        const char *temp, *tmp;
        std::string expected;
    } cases[] = {
        {t1.c_str(), t2.c_str(), t1 + "/tmp."},
        {nullptr, t2.c_str(), t2 + "/tmp."},
        {"", t2.c_str(), t2 + "/tmp."},
        {nullptr, nullptr, "/tmp/tmp."},
    };
    for (const Case &c : cases)
    {
        ScopedEnv a("TEMP", c.temp), b("TMP", c.tmp);
        std::unique_ptr<FileSys> f(FileSys::CreateGlobalTemp(FST_BINARY));
        // Compares the beginning only, because the process id and the running number follow.
        EXPECT_EQ(c.expected, std::string(f->Name()).substr(0, c.expected.size()));
    }

    // MakeLocalTemp renames the object so that it lies in the directory of the given path, keeping
    // the temporary file off another file system than the file it belongs to. The path itself need
    // not exist: work.c is never created.
    std::unique_ptr<FileSys> local(FileSys::CreateTemp(FST_BINARY));
    std::string beside = dir.File("t1/work.c");
    // The argument is a writable char pointer, hence the address of the first character here and
    // the array below in place of a literal.
    local->MakeLocalTemp(&beside[0]);
    EXPECT_EQ(t1 + "/tmp.", std::string(local->Name()).substr(0, t1.size() + 5));
    // Without a directory part the new name has none either and is relative to the current
    // directory.
    char bare[] = "work.c";
    local->MakeLocalTemp(bare);
    EXPECT_EQ("tmp.", std::string(local->Name()).substr(0, 4));
}

TEST(FileSysTemp, RemovedWhenDeletedNotWhenKept)
{
    TempDir dir;
    ScopedEnv temp("TEMP", dir.Path().c_str());
    std::string name;
    {
        std::unique_ptr<FileSys> f(FileSys::CreateGlobalTemp(FST_TEXT));
        name = f->Name();
        Error e;
        f->Open(FOM_WRITE, &e);
        // Deleted with bytes still buffered: the file goes anyway.
        f->Write(StrRef("pending"), &e);
        ASSERT_FALSE(e.Test());
        EXPECT_TRUE(Exists(name));
    }
    EXPECT_FALSE(Exists(name));

    std::unique_ptr<FileSys> keep(FileSys::CreateGlobalTemp(FST_TEXT));
    // From here on the object leaves its file alone, so the test has to unlink it itself at the
    // end.
    keep->ClearDeleteOnClose();
    name = keep->Name();
    Error e;
    keep->Open(FOM_WRITE, &e);
    keep->Write(StrRef("kept"), &e);
    keep->Close(&e);
    keep.reset();
    EXPECT_EQ("kept", dir.Read(name));
    unlink(name.c_str());
}

// A link planted under the predictable temporary name is never written
// through: the link is replaced by a fresh file of our own.
TEST(FileSysTemp, PlantedLinkIsNotFollowed)
{
    TempDir dir;
    std::string victim = dir.Write("victim", "precious");
    std::unique_ptr<FileSys> f(FileSys::CreateTemp(FST_TEXT));
    // Set replaces the generated name by a fixed one, under which the link can be planted before
    // the open.
    f->Set(dir.File("tmp.planted").c_str());
    ASSERT_EQ(0, symlink(victim.c_str(), f->Name()));

    Error e;
    f->Open(FOM_WRITE, &e);
    f->Write(StrRef("mine"), &e);
    f->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ("precious", dir.Read("victim"));
    struct stat sb;
    // lstat looks at the name itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(0, lstat(f->Name(), &sb));
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    // The file can still be read after Close. Despite the flag's name, removal waits until the
    // object is destroyed.
    EXPECT_EQ("mine", dir.Read("tmp.planted"));

    // Reopening our own temporary for writing works too.
    f->Open(FOM_WRITE, &e);
    f->Write(StrRef("again"), &e);
    f->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ("again", dir.Read("tmp.planted"));
}

// An interrupt closes and removes open temporary files (one with bytes
// still buffered) and leaves other files alone; the exit status is 255.
TEST(FileSysTemp, InterruptRemovesTemporaryFiles)
{
    TempDir dir;
    std::string kept = dir.File("kept");
    std::string temp1 = dir.File("tmp.one"), temp2 = dir.File("tmp.two");
    int ready[2];
    // Carries one byte from the child, which tells the parent whether the files were set up
    // without error before the signal.
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        AllowInterrupts();
        close(ready[0]);
        Error e;
        // The objects are plain pointers that are not deleted in the child. Their destructors
        // therefore cannot do the clean-up, and what disappears is the work of the interrupt
        // handling.
        FileSys *k = FileSys::Create(FST_TEXT);
        k->Set(kept.c_str());
        k->Open(FOM_WRITE, &e);
        k->Write(StrRef("x"), &e);
        k->Close(&e);
        FileSys *t1 = FileSys::CreateTemp(FST_TEXT);
        t1->Set(temp1.c_str());
        t1->Open(FOM_WRITE, &e);
        t1->Write(StrRef("buffered"), &e);
        FileSys *t2 = FileSys::CreateTemp(FST_BINARY);
        t2->Set(temp2.c_str());
        t2->Open(FOM_WRITE, &e);
        t2->Write(StrRef("written"), &e);
        // One Error collects the outcome of all the steps above, so a single test covers them.
        char ok = e.Test() ? 'n' : 'y';
        // Sent before the signal, so that a failed set-up is not mistaken for a failed clean-up.
        // Status 2 means the report could not be sent, 3 that the signal did not end the process.
        if (write(ready[1], &ok, 1) != 1)
            _exit(2);
        raise(SIGINT);
        _exit(3); // not reached
    }
    // With the parent's own copy of the write end closed, a child that dies early makes the read
    // return zero instead of blocking it for good.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    EXPECT_EQ('y', ok);
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // The child must end by an ordinary exit; being killed by SIGINT itself would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(255, WEXITSTATUS(status));
    EXPECT_TRUE(Exists(kept));
    EXPECT_FALSE(Exists(temp1));
    EXPECT_FALSE(Exists(temp2));
}

TEST(FileSysOps, CopyCompareDigest)
{
    TempDir dir;
    // Large enough for several buffer loads, with five bytes left over, so that the last, partial
    // load is copied and compared too.
    std::string big(3 * FileBufferSize + 5, 'b');
    std::unique_ptr<FileSys> src(FileSys::Create(FST_BINARY));
    src->Set(dir.Write("src", big).c_str());
    std::unique_ptr<FileSys> dst(FileSys::Create(FST_BINARY));
    dst->Set(dir.File("dst").c_str());

    Error e;
    src->Copy(dst.get(), FPM_RW, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(big, dir.Read("dst"));
    EXPECT_TRUE(dst->Stat() & FSF_WRITEABLE);
    // Compare returns 0 for equal content and 1 for different content. A difference is not an
    // error, which the check of e after the comparisons confirms.
    EXPECT_EQ(0, src->Compare(dst.get(), &e));

    std::unique_ptr<FileSys> other(FileSys::Create(FST_BINARY));
    // Same length, with only the last byte changed, so the comparison has to run to the end to
    // notice.
    other->Set(dir.Write("other", big.substr(0, big.size() - 1) + "c").c_str());
    EXPECT_EQ(1, src->Compare(other.get(), &e));
    // All bytes are the same, so dropping the first leaves a true prefix of src; only the length
    // differs.
    other->Set(dir.Write("short", big.substr(1)).c_str());
    EXPECT_EQ(1, src->Compare(other.get(), &e));
    EXPECT_FALSE(e.Test());

    // The digest comes as uppercase hexadecimal text. An empty file has one too and is not an
    // error.
    struct
    {
        const char *content, *md5;
    } digests[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    };
    for (const auto &d : digests)
    {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->Set(dir.Write("md", d.content).c_str());
        StrBuf out;
        f->Digest(&out, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_STREQ(d.md5, out.Text()) << d.content;
    }

    std::unique_ptr<FileSys> missing(FileSys::Create(FST_BINARY));
    missing->Set(dir.File("missing").c_str());
    StrBuf out;
    missing->Digest(&out, &e);
    EXPECT_TRUE(e.Test());
}

TEST(FileSysOps, RenameTruncateUnlinkChmod)
{
    TempDir dir;
    Error e;
    std::unique_ptr<FileSys> a(FileSys::Create(FST_TEXT));
    a->Set(dir.Write("a", "content", 0644).c_str());
    std::unique_ptr<FileSys> b(FileSys::Create(FST_TEXT));
    b->Set(dir.File("b").c_str());

    // Works by name on a file that is not open and leaves it in place with no content.
    a->Truncate(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ("", dir.Read("a"));

    a->Chmod("ro", &e);
    EXPECT_FALSE(a->Stat() & FSF_WRITEABLE);
    a->Chmod("rw", &e);
    EXPECT_TRUE(a->Stat() & FSF_WRITEABLE);
    EXPECT_FALSE(e.Test());

    // The objects keep their names and only the file moves: afterwards a names nothing and b names
    // the file, which is why b can be unlinked below.
    a->Rename(b.get(), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(Exists(dir.File("a")));
    EXPECT_TRUE(Exists(dir.File("b")));

    // A failed rename reports the target and removes the source.
    std::unique_ptr<FileSys> c(FileSys::Create(FST_TEXT));
    c->Set(dir.Write("c", "x").c_str());
    std::unique_ptr<FileSys> nowhere(FileSys::Create(FST_TEXT));
    nowhere->Set(dir.File("no/dir/c").c_str());
    c->Rename(nowhere.get(), &e);
    ASSERT_TRUE(e.Test());
    StrBuf text;
    e.Fmt(text);
    EXPECT_EQ("rename: " + dir.File("no/dir/c") + ": No such file or directory", text.Text());
    EXPECT_FALSE(Exists(dir.File("c")));

    // An Error keeps what it holds, so without this the next check would still see the failed
    // rename.
    e.Clear();
    b->Unlink(&e);
    EXPECT_FALSE(e.Test());
    // The file is gone by now, so with an error object the second attempt is reported.
    b->Unlink(&e);
    EXPECT_TRUE(e.Test());
    b->Unlink(); // no error object: silent
}

TEST(FileSysOps, ScanMkDirRmDir)
{
    TempDir dir;
    Error e;
    StrBuf deep;
    // The last part names a file. MkDir creates the directories above it, x, x/y and x/y/z, but
    // not x/y/z/file, so a path about to be written can be passed as it is.
    deep.Set(dir.File("x/y/z/file").c_str());
    FileSys::MkDir(deep, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(Exists(dir.File("x/y/z")));
    EXPECT_FALSE(Exists(dir.File("x/y/z/file")));

    // Gives ScanDir a plain file beside the directory y, and later keeps x from being empty, which
    // is where RmDir has to stop.
    dir.Write("x/f1", "1");
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(dir.File("x").c_str());
    // The caller owns the array that ScanDir returns.
    std::unique_ptr<StrArray> names(f->ScanDir(&e));
    ASSERT_NE(nullptr, names);
    // The order of directory entries is unspecified, so they are sorted before being compared by
    // position.
    names->Sort(0);
    // The entries "." and ".." are not in the list.
    ASSERT_EQ(2, names->Count());
    EXPECT_STREQ("f1", names->Get(0)->Text());
    EXPECT_STREQ("y", names->Get(1)->Text());

    // Empty directories above go, nearest first, until one is not empty.
    FileSys::RmDir(deep, &e);
    EXPECT_FALSE(Exists(dir.File("x/y")));
    EXPECT_TRUE(Exists(dir.File("x")));

    f->Set(dir.File("nodir").c_str());
    EXPECT_EQ(nullptr, f->ScanDir(&e));
    EXPECT_TRUE(e.Test());
}

TEST(FileSysOps, AppendAndSymlink)
{
    TempDir dir;
    Error e;
    std::unique_ptr<FileSys> log(FileSys::Create(FST_ATEXT));
    log->Set(dir.Write("log", "one\n").c_str());
    log->Perms(FPM_RW);
    // An append type is opened with the ordinary write mode and still keeps the old content, so
    // the new line lands behind "one".
    log->Open(FOM_WRITE, &e);
    log->Write(StrRef("two\n"), &e);
    log->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ("one\ntwo\n", dir.Read("log"));

    std::unique_ptr<FileSys> link(FileSys::Create(FST_SYMLINK));
    link->Set(dir.File("link").c_str());
    link->Open(FOM_WRITE, &e);
    // For a symlink type the data written is the target of the link. "log" is relative, so reading
    // through the link gives the content of the log file next to it.
    link->Write(StrRef("log"), &e);
    link->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ("one\ntwo\n", dir.Read("link"));

    link->Open(FOM_READ, &e);
    StrBuf target;
    // Reading the object gives the text of the target, not the content of the file behind it.
    link->ReadWhole(&target, &e);
    link->Close(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_STREQ("log", target.Text());
    EXPECT_EQ(FST_SYMLINK, link->CheckType());
}

} // namespace
