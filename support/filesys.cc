// FileSys: the factory, temporary names and clean-up, and the operations
// built on the virtual Open/Read/Write/Close of the concrete classes.

#include "stdhdrs.h"

#include <atomic>
#include <dirent.h>
#include <memory>

#include "error.h"
#include "filesys.h"
#include "md5.h"
#include "pathsys.h"
#include "signaler.h"
#include "strarray.h"
#include "strops.h"

int FileSys::charSet = 0;

// The signaler calls actions through a plain `void *`.
static void FileSysIntr(void *f)
{
    FileSysCleanup(static_cast<FileSys *>(f));
}

static LineType LineTypeOf(FileSysType type)
{
    switch (type & FST_L_MASK)
    {
    case FST_L_CR:
        return LT_CR;
    case FST_L_CRLF:
        return LT_CRLF;
    case FST_L_LFCRLF:
        return LT_LFCRLF;
    default:
        return LT_RAW;
    }
}

FileSys *FileSys::Create(FileSysType type)
{
    FileSys *f;
    switch (type & (FST_MASK | FST_M_APPEND | FST_M_APPLE))
    {
    case FST_TEXT:
        f = new FileIOBuffer(LineTypeOf(type));
        break;
    case FST_BINARY:
        f = new FileIOBinary;
        break;
    case FST_SYMLINK:
        f = new FileIOSymlink;
        break;
    case FST_UNICODE:
        f = new FileIOUnicode(LineTypeOf(type));
        break;
    case FST_ATEXT:
        f = new FileIOAppend;
        break;
    default:
        // Gzip, resource-fork and Apple files have no class on this
        // platform, and the CheckType-only codes never had one.
        return nullptr;
    }
    f->type = type;
    signaler.OnIntr(FileSysIntr, f);
    return f;
}

FileSys *FileSys::CreateTemp(FileSysType type)
{
    FileSys *f = Create(type);
    if (f)
        f->SetDeleteOnClose();
    return f;
}

FileSys *FileSys::CreateGlobalTemp(FileSysType type)
{
    FileSys *f = CreateTemp(type);
    if (f)
        f->MakeGlobalTemp();
    return f;
}

FileSys::FileSys() : mode(FOM_READ), perms(FPM_RO), modTime(0), type(FST_TEXT), isTemp(0) {}

FileSys::~FileSys()
{
    // Before `path` goes: the interrupt action reads it.
    signaler.DeleteOnIntr(this);
}

void FileSys::Set(const StrPtr &name)
{
    if (&name == &path)
        return;
    // The interrupt action may remove the file by this name: it must never
    // see the buffer half-replaced.
    SignalerGuard guard;
    path.Set(name);
}

void FileSys::Chmod(const char *permText, Error *e)
{
    Chmod(permText && !strcmp(permText, "rw") ? FPM_RW : FPM_RO, e);
}

void FileSys::TempName(char *buf)
{
    // Threads make temporary names at once: each takes a number of its own.
    static std::atomic<int> counter{0};
    snprintf(buf, TempNameSize, "tmp.%d.%d", (int)getpid(), counter++);
}

void FileSys::MakeLocalTemp(char *file)
{
    char name[TempNameSize];
    TempName(name);

    std::unique_ptr<PathSys> dir(PathSys::Create());
    *dir = file;
    dir->ToParent();

    // A bare file name lives in the working directory, and so does its
    // temporary: joining with an empty directory would put it at the root.
    if (!dir->Length())
    {
        Set(name);
        return;
    }
    std::unique_ptr<PathSys> temp(PathSys::Create());
    temp->SetRootedLocal(dir.get(), name);
    Set(*temp);
}

void FileSys::MakeGlobalTemp()
{
    char name[TempNameSize];
    TempName(name);

    // An empty setting counts as none, not as the root directory.
    const char *dirName = getenv("TEMP");
    if (!dirName || !*dirName)
        dirName = getenv("TMP");
    if (!dirName || !*dirName)
        dirName = "/tmp";

    StrRef dir(dirName);
    std::unique_ptr<PathSys> temp(PathSys::Create());
    temp->SetRootedLocal(&dir, name);
    Set(*temp);
}

void FileSys::Cleanup()
{
    Error ignored;
    Close(&ignored);
    if (isTemp)
        Unlink(nullptr);
}

void FileSysCleanup(FileSys *f)
{
    if (!f->isTemp)
        return;
    if (!Signaler::InInterrupt())
    {
        f->Cleanup();
        return;
    }
    // Inside the signal handler: no buffer flushing, no error objects, no
    // allocation -- just the two async-signal-safe calls. Whatever is still
    // buffered belongs to a file that is about to go.
    int fd = f->GetFd();
    if (fd >= 2)
        close(fd);
    if (f->path.Length())
        unlink(f->path.Text());
}

// Reads until `len` bytes are there or the file ends, so that a short read
// from a pipe is not taken for the end of a block.
static int ReadBlock(FileSys *f, char *buf, int len, Error *e)
{
    int got = 0;
    while (got < len)
    {
        int n = f->Read(buf + got, len - got, e);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

int FileSys::ReadLine(StrBuf *buf, Error *e)
{
    buf->Clear();
    bool any = false;
    while (buf->Length() < FileBufferSize)
    {
        char c;
        if (Read(&c, 1, e) <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        buf->Extend(c);
    }
    if (!any)
        return 0;
    buf->Terminate();
    return 1;
}

void FileSys::ReadWhole(StrBuf *buf, Error *e)
{
    buf->Clear();
    for (;;)
    {
        int before = buf->Length();
        char *room = buf->Alloc(FileBufferSize);
        int n = Read(room, FileBufferSize, e);
        buf->SetLength(before + (n > 0 ? n : 0));
        if (e->Test())
            return;
        if (n <= 0)
            break;
    }
    buf->Terminate();
}

// Leading bytes of formats that are already compressed.
struct Signature
{
    const char *bytes;
    int length;
};

static const Signature compressedSignatures[] = {
    {"GIF", 3},              // GIF image
    {"\xFF\xD8\xFF\xEE", 4}, // JPEG image
    {"\xFF\xD8\xFF\xE0", 4}, // JPEG image
    {"\x1F\x8B", 2},         // gzip data
    {"\xFF\x1F", 2},         // compressed data
    {"\x1F\x9D", 2},         // compressed data
};

// Signatures are only looked for in samples longer than this.
static const int SignatureMinSample = 4;

static bool IsBinaryControl(unsigned char c)
{
    return c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

// Whether a sample of content is binary: it holds a control character that
// is not white space (bytes with the high bit set do not count, they may be
// text in some character set), or it is a PDF document. `highBit` tells
// whether any byte before the verdict had its high bit set.
static bool IsBinarySample(const char *sample, int n, bool *highBit)
{
    *highBit = false;
    for (int i = 0; i < n; i++)
    {
        unsigned char c = (unsigned char)sample[i];
        if (c & 0x80)
            *highBit = true;
        else if (IsBinaryControl(c))
            return true;
    }
    return n > SignatureMinSample && !memcmp(sample, "%PDF-", 5);
}

static bool IsCompressedSample(const char *sample, int n)
{
    if (n <= SignatureMinSample)
        return false;
    for (const Signature &s : compressedSignatures)
    {
        if (!memcmp(sample, s.bytes, s.length))
            return true;
    }
    return false;
}

FileSysType FileSys::CheckType()
{
    int flags = Stat();
    if (flags & FSF_SYMLINK)
        return FST_SYMLINK;
    if (!(flags & FSF_EXISTS))
        return FST_MISSING;
    if (flags & FSF_DIRECTORY)
        return FST_DIRECTORY;
    if (flags & FSF_SPECIAL)
        return FST_SPECIAL;
    if (flags & FSF_EMPTY)
        return FST_EMPTY;

    Error e;
    Open(FOM_READ, &e);
    if (e.Test())
        return FST_CANTTELL;
    char sample[FileBinaryScan];
    int n = ReadBlock(this, sample, FileBinaryScan, &e);
    Close(&e);
    if (e.Test() || n <= 0)
        return FST_EMPTY;

    bool highBit;
    bool exec = (flags & FSF_EXECUTABLE) != 0;
    if (!IsBinarySample(sample, n, &highBit))
    {
        FileSysType t = FST_TEXT;
        if (highBit && charSet != 0)
            t = CheckUnicode(sample, n);
        return exec ? (t | FST_M_EXEC) : t;
    }

    if (exec)
        return FST_XBINARY;
    return IsCompressedSample(sample, n) ? FST_CBINARY : FST_BINARY;
}

int FileSys::Compare(FileSys *other, Error *e)
{
    Open(FOM_READ, e);
    if (e->Test())
        return 1;
    other->Open(FOM_READ, e);
    if (e->Test())
    {
        Error ignored;
        Close(&ignored);
        return 1;
    }

    std::unique_ptr<char[]> mine(new char[FileBufferSize]);
    std::unique_ptr<char[]> theirs(new char[FileBufferSize]);
    int differ = 0;
    for (;;)
    {
        int a = ReadBlock(this, mine.get(), FileBufferSize, e);
        int b = ReadBlock(other, theirs.get(), FileBufferSize, e);
        if (e->Test() || a != b || memcmp(mine.get(), theirs.get(), a))
        {
            differ = 1;
            break;
        }
        if (a == 0)
            break;
    }
    Close(e);
    other->Close(e);
    return differ;
}

void FileSys::Copy(FileSys *target, FilePerm perm, Error *e)
{
    Open(FOM_READ, e);
    if (e->Test())
        return;
    target->Perms(perm);
    target->Open(FOM_WRITE, e);
    if (e->Test())
    {
        Error ignored;
        Close(&ignored);
        return;
    }

    std::unique_ptr<char[]> block(new char[FileBufferSize]);
    for (;;)
    {
        int n = Read(block.get(), FileBufferSize, e);
        if (n <= 0 || e->Test())
            break;
        target->Write(block.get(), n, e);
        if (e->Test())
            break;
    }
    Close(e);
    target->Close(e);
}

void FileSys::Digest(StrBuf *buf, Error *e)
{
    Open(FOM_READ, e);
    if (e->Test())
        return;

    MD5 md5;
    std::unique_ptr<char[]> block(new char[FileBufferSize]);
    for (;;)
    {
        int n = Read(block.get(), FileBufferSize, e);
        if (n <= 0 || e->Test())
            break;
        md5.Update(StrRef(block.get(), n));
    }
    Close(e);
    if (e->Test())
        return;

    md5.Final(*buf);
}

StrArray *FileSys::ScanDir(Error *e)
{
    DIR *d = opendir(path.Text());
    if (!d)
    {
        e->Sys("opendir", path.Text());
        return nullptr;
    }
    StrArray *names = new StrArray;
    while (struct dirent *entry = readdir(d))
    {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
            continue;
        names->Put()->Set(entry->d_name);
    }
    closedir(d);
    return names;
}

void FileSys::MkDir(const StrPtr &p, Error *e)
{
    std::unique_ptr<PathSys> parent(PathSys::Create());
    *parent = p;
    if (!parent->ToParent() || !parent->Length())
        return;

    struct stat sb;
    if (stat(parent->Text(), &sb) == 0)
        return;

    MkDir(*parent, e);
    if (e->Test())
        return;
    if (mkdir(parent->Text(), 0777) < 0 && errno != EEXIST)
        e->Sys("mkdir", parent->Text());
}

void FileSys::RmDir(const StrPtr &p, Error *)
{
    std::unique_ptr<PathSys> parent(PathSys::Create());
    *parent = p;
    while (parent->ToParent() && parent->Length())
    {
        if (rmdir(parent->Text()) < 0)
            break;
    }
}
