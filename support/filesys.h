// FileSys: the kit's view of one local file -- a path, a type, and the
// operations open, read, write, close, stat, change mode and remove.
//
// `FileSys::Create(type)` picks the concrete class for a file type and
// registers the new object with `signaler`, so that an interrupt closes and
// removes it if it is a temporary file; the destructor drops that
// registration. The caller owns the object and deletes it; it may be opened
// again after a Close. Callers Close before deleting: the destructor closes
// the descriptor and removes a temporary file, but does not write bytes still
// waiting in a buffer.
//
// Failures of the operating system are recorded on the caller's Error as
// MsgOs::Sys with the operation ("open for read", "write", ...) and the
// path. `Read` returns the bytes delivered, 0 at end of file and -1 after a
// failure.
//
// Classes: FileIO (the system calls shared by all), FileIOBinary (unbuffered
// bytes), FileIOBuffer (a 4096-byte buffer with line-ending translation),
// FileIOUnicode (text whose content passes through a character-set
// converter), FileIOAppend (opened for appending) and FileIOSymlink (a
// symbolic link whose content is its target). Gzip, resource-fork and Apple
// files are not available on this platform: Create returns null for them.
#pragma once

#include "export.h"
#include "strbuf.h"

class Error;
class StrArray;
class CharSetCvt;

// A base type in the low four bits, modifier bits, and a line-ending field in
// the top four of sixteen bits.
typedef int FileSysType;

enum : int
{
    FST_TEXT = 0x0001,
    FST_BINARY = 0x0002,
    FST_GZIP = 0x0003,
    FST_DIRECTORY = 0x0005, // CheckType result only
    FST_SYMLINK = 0x0006,
    FST_RESOURCE = 0x0007,
    FST_SPECIAL = 0x0008,  // CheckType result only
    FST_MISSING = 0x0009,  // CheckType result only
    FST_CANTTELL = 0x000A, // CheckType result only
    FST_EMPTY = 0x000B,    // CheckType result only
    FST_UNICODE = 0x000C,
    FST_MASK = 0x000F,

    FST_M_APPEND = 0x0010,
    FST_M_EXCL = 0x0020,
    FST_M_SYNC = 0x0040,
    FST_M_EXEC = 0x0100,
    FST_M_APPLE = 0x0200,
    FST_M_COMP = 0x0400,
    FST_M_MASK = 0x0FF0,

    FST_L_LOCAL = 0x0000,
    FST_L_LF = 0x1000,
    FST_L_CR = 0x2000,
    FST_L_CRLF = 0x3000,
    FST_L_LFCRLF = 0x4000, // write LF; read either LF or CR LF
    FST_L_MASK = 0xF000,

    FST_ATEXT = 0x0011,
    FST_XTEXT = 0x0101,
    FST_RTEXT = 0x1001,
    FST_RXTEXT = 0x1101,
    FST_CBINARY = 0x0402,
    FST_XBINARY = 0x0102,
    FST_APPLETEXT = 0x0201,
    FST_APPLEFILE = 0x0202,
    FST_XUNICODE = 0x010C,
    FST_RCS = 0x1141
};

// Bits returned by Stat.
enum FileStatFlags
{
    FSF_EXISTS = 0x01,
    FSF_WRITEABLE = 0x02,
    FSF_DIRECTORY = 0x04,
    FSF_SYMLINK = 0x08,
    FSF_SPECIAL = 0x10,
    FSF_EXECUTABLE = 0x20,
    FSF_EMPTY = 0x40,
    FSF_HIDDEN = 0x80 // never set on this platform
};

enum FileOpenMode
{
    FOM_READ = 0,
    FOM_WRITE = 1
};

enum FilePerm
{
    FPM_RO = 0,
    FPM_RW = 1,
    // Read-write for the owner alone, from creation on: for files that
    // hold a secret, such as a configuration file with a password.
    FPM_RWO = 2
};

// Line-ending translation of a buffered file.
enum LineType
{
    LT_RAW = 0,   // none
    LT_CR = 1,    // CR on disk, LF in memory
    LT_CRLF = 2,  // CR LF on disk, LF in memory
    LT_LFCRLF = 3 // LF written; LF or CR LF read
};

// The size of a buffered file's buffer, and so of the blocks that Copy,
// Compare, Digest and ReadWhole move; also the longest piece ReadLine returns.
const int FileBufferSize = 4096;

// How much of a file CheckType looks at to tell text from binary.
const int FileBinaryScan = 1024;

class KESTRANA_API FileSys
{
public:
    // A new object of the class for `type` (see filesys.cc), registered
    // with `signaler`; null for a type no class serves.
    static FileSys *Create(FileSysType type);
    // Create, then SetDeleteOnClose.
    static FileSys *CreateTemp(FileSysType type);
    // CreateTemp, with a fresh name in $TEMP, else $TMP, else /tmp.
    static FileSys *CreateGlobalTemp(FileSysType type);

    FileSys();
    virtual ~FileSys();
    FileSys(const FileSys &) = delete;
    FileSys &operator=(const FileSys &) = delete;

    virtual void Set(const StrPtr &name);
    virtual int DoIndirectWrites() { return 1; }
    virtual void Translator(CharSetCvt *) {}

    virtual void Open(FileOpenMode mode, Error *e) = 0;
    virtual void Write(const char *buf, int len, Error *e) = 0;
    virtual int Read(char *buf, int len, Error *e) = 0;
    virtual void Close(Error *e) = 0;

    virtual int Stat() = 0;
    virtual int StatModTime() = 0;
    virtual void Truncate(Error *e) = 0;
    virtual void Unlink(Error *e = nullptr) = 0;
    virtual void Rename(FileSys *target, Error *e) = 0;
    virtual void Chmod(FilePerm perms, Error *e) = 0;

    virtual int GetFd() { return -1; }
    virtual long GetSize() { return 0; }
    virtual void Seek(long) {}

    void Set(const char *name) { Set(StrRef(name)); }
    char *Name() const { return path.Text(); }
    const StrBuf &Path() const { return path; }

    void Perms(FilePerm p) { perms = p; }
    void ModTime(StrPtr *t) { modTime = t->Atoi(); }
    FileSysType GetType() const { return type; }
    int IsExec() const { return (type & FST_M_EXEC) != 0; }
    int IsTextual() const
    {
        return (type & FST_MASK) == FST_TEXT || (type & FST_MASK) == FST_UNICODE;
    }
    int IsUnicode() const { return (type & FST_MASK) == FST_UNICODE; }

    // "rw" gives FPM_RW, anything else FPM_RO.
    void Chmod(const char *permText, Error *e);
    void Chmod(Error *e) { Chmod(perms, e); }

    void Write(const StrPtr &s, Error *e) { Write(s.Text(), s.Length(), e); }
    void Write(const StrPtr *s, Error *e) { Write(s->Text(), s->Length(), e); }

    // Point the object at a new temporary name, in the global temporary
    // directory or beside the file `file`. A temporary file is always
    // created exclusively when it is opened for writing.
    void MakeGlobalTemp();
    void MakeLocalTemp(char *file);

    int IsDeleteOnClose() const { return isTemp; }
    void SetDeleteOnClose() { isTemp = 1; }
    void ClearDeleteOnClose() { isTemp = 0; }

    // The names in directory `path` except "." and ".."; null on failure.
    // The caller owns the result.
    StrArray *ScanDir(Error *e);

    // Create the missing directories above `p` (not `p` itself).
    static void MkDir(const StrPtr &p, Error *e);
    void MkDir(Error *e) { MkDir(path, e); }
    // Remove the empty directories above `p`, nearest first; silent.
    static void RmDir(const StrPtr &p, Error *e);
    void RmDir(Error *e) { RmDir(path, e); }

    // The type of the existing file at `path`, from its status and its first
    // FileBinaryScan bytes. Never reports an error.
    FileSysType CheckType();

    // One line without its LF, at most FileBufferSize bytes of it (the rest
    // comes with the next call). 0 at end of file or on a read failure.
    int ReadLine(StrBuf *buf, Error *e);
    // The whole content; not to be used if `e` fails.
    void ReadWhole(StrBuf *buf, Error *e);

    // 1 if the contents differ, 0 if they are equal.
    int Compare(FileSys *other, Error *e);
    void Copy(FileSys *target, FilePerm perm, Error *e);
    // The MD5 of the content as 32 upper-case hexadecimal digits.
    void Digest(StrBuf *buf, Error *e);

    // Close (errors discarded) and, for a temporary file, remove it.
    void Cleanup();

    // The process-wide character set of file content (a CharSetCvt code);
    // 0, no conversion, until the connection sets one.
    static void SetCharSet(int c) { charSet = c; }
    static int GetCharSet() { return charSet; }

protected:
    FileOpenMode mode;
    FilePerm perms;
    int modTime;
    StrBuf path;

private:
    friend void FileSysCleanup(FileSys *f);

    // "tmp.<pid>.<n>", n counting from 0 for the whole process. `buf`
    // holds at least TempNameSize bytes.
    void TempName(char *buf);
    static const int TempNameSize = 32;

    // CheckType's verdict on text whose sample has bytes with the high bit
    // set: FST_TEXT or FST_UNICODE, depending on the converter for charSet.
    // Lives with the Unicode class in fileunicode.cc.
    static FileSysType CheckUnicode(const char *sample, int len);

    FileSysType type;
    int isTemp;

    static int charSet;
};

// The interrupt action of every object made by Create: Cleanup() if it is a
// temporary file. Inside the signal handler it only closes the descriptor
// and removes the file, both async-signal-safe.
KESTRANA_API void FileSysCleanup(FileSys *f);

// The operating-system operations shared by every local file class.
class KESTRANA_API FileIO : public FileSys
{
public:
    FileIO();

    int Stat() override;
    int StatModTime() override;
    void Truncate(Error *e) override;
    void Unlink(Error *e = nullptr) override;
    void Rename(FileSys *target, Error *e) override;
    void Chmod(FilePerm perms, Error *e) override;
    using FileSys::Chmod;

    // Set access and modification time.
    virtual void ChmodTime(int time, Error *e);
};

// Unbuffered bytes through one descriptor. The path "-" stands for standard
// input (read) or standard output (write), which Close never closes.
class KESTRANA_API FileIOBinary : public FileIO
{
public:
    FileIOBinary() : fd(-1) {}
    ~FileIOBinary() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *buf, int len, Error *e) override;
    using FileSys::Write;
    int Read(char *buf, int len, Error *e) override;
    void Close(Error *e) override;

    int GetFd() override { return fd; }
    long GetSize() override;
    void Seek(long offset) override;

protected:
    struct OpenMode
    {
        const char *modeName; // used in error messages
        int openFlags;
        int appendFlags;
        int standardFd;
    };
    static const OpenMode openModes[2];

    // Open with the row's openFlags or appendFlags.
    void OpenWith(FileOpenMode mode, bool append, Error *e);

    int fd;
};

// Text through a FileBufferSize buffer, translating line endings by
// `lineType` in both directions. A CR LF pair is never split across a
// refill or a caller's request.
class KESTRANA_API FileIOBuffer : public FileIOBinary
{
public:
    explicit FileIOBuffer(LineType lt = LT_RAW)
        : bufPtr(bufData), bufAvail(0), bufPending(0), lineType(lt)
    {
    }

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *buf, int len, Error *e) override;
    using FileSys::Write;
    int Read(char *buf, int len, Error *e) override;
    void Close(Error *e) override;

    LineType GetLineType() const { return lineType; }

protected:
    virtual void FlushBuffer(Error *e);
    virtual void FillBuffer(Error *e);

    char *bufPtr;
    int bufAvail;
    int bufPending;
    LineType lineType;
    char bufData[FileBufferSize];

private:
    // Stores one byte for writing, flushing a full buffer; false when the
    // flush failed.
    bool PutByte(char c, Error *e);
    // Makes sure unread bytes are there; false at end of file or failure.
    bool Refill(Error *e);
};

// Text whose content passes through a character-set converter on its way
// through the buffer. Without a converter (the state Create leaves it in)
// it behaves exactly like FileIOBuffer. The converter belongs to the caller.
// The conversion steps live in fileunicode.cc.
class KESTRANA_API FileIOUnicode : public FileIOBuffer
{
public:
    explicit FileIOUnicode(LineType lt = LT_RAW);
    ~FileIOUnicode() override;

    void Translator(CharSetCvt *c) override;
    void Open(FileOpenMode mode, Error *e) override;
    void Close(Error *e) override;

    CharSetCvt *GetTranslator() const { return cvt; }

protected:
    void FlushBuffer(Error *e) override;
    void FillBuffer(Error *e) override;

    CharSetCvt *cvt;
    // The second area: content before conversion (reading) or after it
    // (writing); `tsz` bytes of it are in use.
    char tbuf[FileBufferSize];
    int tsz;
};

// A file opened for appending: writes always go to its end.
class KESTRANA_API FileIOAppend : public FileIOBinary
{
public:
    void Open(FileOpenMode mode, Error *e) override;
};

// A symbolic link. Reading yields the link's target; the target written
// between Open(FOM_WRITE) and Close becomes the new link at `path`
// (replacing what was there).
class KESTRANA_API FileIOSymlink : public FileIO
{
public:
    FileIOSymlink() : offset(0), isOpen(0) {}
    // Removes a temporary link; never creates one.
    ~FileIOSymlink() override;

    void Open(FileOpenMode mode, Error *e) override;
    void Write(const char *buf, int len, Error *e) override;
    using FileSys::Write;
    int Read(char *buf, int len, Error *e) override;
    void Close(Error *e) override;
    void Chmod(FilePerm, Error *) override {}
    using FileSys::Chmod;

private:
    StrBuf value; // the link's target
    int offset;   // read position in `value`
    int isOpen;
};
