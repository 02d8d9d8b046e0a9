// FileIO and FileIOBinary: the operating-system side of a local file, and
// unbuffered reading and writing through one descriptor. FileIOAppend too.

#include "stdhdrs.h"

#include <memory>
#include <mutex>
#include <utime.h>

#include "error.h"
#include "filesys.h"

// The process's file-creation mask, read once by the first FileIO made and
// kept; Chmod subtracts it. The system tells it without a change where it
// can; otherwise reading it means setting it for a moment, when a file that
// another thread creates could get the wrong mode.
static int global_umask = -1;

static int ReadUmask()
{
    if (FILE *status = fopen("/proc/self/status", "re"))
    {
        char line[256];
        unsigned mask;
        bool found = false;
        while (!found && fgets(line, sizeof line, status))
            found = sscanf(line, "Umask: %o", &mask) == 1;
        fclose(status);
        if (found)
            return (int)(mask & 0777);
    }
    mode_t mask = umask(0);
    umask(mask);
    return (int)mask;
}

// The platform's time conversions. Unix file times are already the
// system-wide seconds since the epoch that the server uses.
static time_t Localize(int t)
{
    return (time_t)t;
}
static int Centralize(time_t t)
{
    return (int)t;
}

FileIO::FileIO()
{
    static std::once_flag once;
    std::call_once(once, [] { global_umask = ReadUmask(); });
}

int FileIO::Stat()
{
    struct stat sb;
    if (lstat(Name(), &sb) < 0)
        return 0;

    int flags = 0;
    if (S_ISLNK(sb.st_mode))
    {
        flags |= FSF_SYMLINK;
        if (stat(Name(), &sb) < 0)
            return flags;
    }
    flags |= FSF_EXISTS;
    if (sb.st_mode & S_IWUSR)
        flags |= FSF_WRITEABLE;
    if (sb.st_mode & S_IXUSR)
        flags |= FSF_EXECUTABLE;
    if (S_ISDIR(sb.st_mode))
        flags |= FSF_DIRECTORY;
    if (!S_ISREG(sb.st_mode))
        flags |= FSF_SPECIAL;
    if (sb.st_size == 0)
        flags |= FSF_EMPTY;
    return flags;
}

int FileIO::StatModTime()
{
    struct stat sb;
    if (stat(Name(), &sb) < 0)
        return 0;
    return Centralize(sb.st_mtime);
}

void FileIO::Truncate(Error *e)
{
    if (truncate(Name(), 0) == 0)
        return;
    int fd = open(Name(), O_WRONLY | O_TRUNC);
    if (fd >= 0)
    {
        close(fd);
        return;
    }
    e->Sys("truncate", Name());
}

void FileIO::Unlink(Error *e)
{
    if (!path.Length())
        return;
    if (unlink(Name()) < 0 && e)
        e->Sys("unlink", Name());
}

void FileIO::Rename(FileSys *target, Error *e)
{
    if (rename(Name(), target->Name()) == 0)
    {
        e->Clear();
        return;
    }
    e->Sys("rename", target->Name());
    Unlink(nullptr);
}

// Set while Chmod replaces a file by a copy: the copy's own Close changes
// its mode, and a file system that refuses every chmod must not send that
// into another round of copies. Per thread: another thread's copy is no
// round of this one's.
static thread_local bool inChmodCopy = false;

void FileIO::Chmod(FilePerm perm, Error *e)
{
    int m = IsExec() ? 0777 : 0666;
    if (perm == FPM_RWO)
        m &= 0700;
    else if (perm != FPM_RW)
        m &= ~0222;
    if (chmod(Name(), (mode_t)(m & ~global_umask)) == 0)
        return;

    e->Sys("chmod", Name());
    if (inChmodCopy)
        return;

    // Not ours to change (another user owns it): replace it by a copy that
    // is ours, if the directory lets us.
    inChmodCopy = true;
    std::unique_ptr<FileSys> copy(FileSys::CreateTemp(GetType()));
    if (copy)
    {
        copy->MakeLocalTemp(Name());
        Error ce;
        Copy(copy.get(), perm, &ce);
        if (!ce.Test())
            copy->Rename(this, &ce);
        if (!ce.Test())
            e->Clear();
    }
    inChmodCopy = false;
}

void FileIO::ChmodTime(int time, Error *e)
{
    struct utimbuf t;
    t.actime = t.modtime = Localize(time);
    if (utime(Name(), &t) < 0)
        e->Sys("utime", Name());
}

const FileIOBinary::OpenMode FileIOBinary::openModes[2] = {
    {"open for read", O_RDONLY, O_RDONLY, 0},
    {"open for write", O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, 1},
};

// Permission bits of a newly created file, before the umask.
static const int NewFileMode = 0666;
static const int OwnerOnlyMode = 0600;

FileIOBinary::~FileIOBinary()
{
    Cleanup();
}

void FileIOBinary::Open(FileOpenMode m, Error *e)
{
    OpenWith(m, false, e);
}

void FileIOBinary::OpenWith(FileOpenMode m, bool append, Error *e)
{
    mode = m;
    const OpenMode &row = openModes[m];

    if (path == "-")
    {
        if (m == FOM_WRITE)
            fflush(stdout);
        fd = row.standardFd;
        return;
    }

    int flags = append ? row.appendFlags : row.openFlags;
    if (GetType() & FST_M_EXCL)
        flags |= O_EXCL;

    // A temporary name is predictable, so someone may have planted a link
    // or a file under it. Whatever is there is never written through: it is
    // removed if we may, and the file is created afresh, exclusively.
    if (m == FOM_WRITE && IsDeleteOnClose() && !append)
    {
        unlink(Name());
        flags |= O_EXCL | O_NOFOLLOW;
    }

    bool ownerOnly = perms == FPM_RWO && m == FOM_WRITE;
    fd = open(Name(), flags, ownerOnly ? OwnerOnlyMode : NewFileMode);
    if (fd < 0)
    {
        e->Sys(row.modeName, Name());
        return;
    }
    // An existing file keeps its mode through truncation; a secret must
    // not be written into a file others can read, even until Close.
    if (ownerOnly && fchmod(fd, OwnerOnlyMode) < 0)
        e->Sys("chmod", Name());
}

int FileIOBinary::Read(char *buf, int len, Error *e)
{
    ssize_t n;
    do
        n = read(fd, buf, (size_t)len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        e->Sys("read", Name());
    return (int)n;
}

void FileIOBinary::Write(const char *buf, int len, Error *e)
{
    // A short write would silently lose the rest: carry on until all of it
    // is written or the system reports why not.
    while (len > 0)
    {
        ssize_t n = write(fd, buf, (size_t)len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            e->Sys("write", Name());
            return;
        }
        buf += n;
        len -= (int)n;
    }
}

void FileIOBinary::Close(Error *e)
{
    // Not open, or standard input or output, which are never closed.
    if (fd < 2)
        return;

    if ((GetType() & FST_M_SYNC) && fsync(fd) < 0)
        e->Sys("fsync", Name());
    if (close(fd) < 0)
        e->Sys("close", Name());
    fd = -1;

    if (mode == FOM_WRITE)
    {
        if (modTime)
            ChmodTime(modTime, e);
        Chmod(perms, e);
    }
}

long FileIOBinary::GetSize()
{
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0)
        return 0;
    off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, here, SEEK_SET);
    return end < 0 ? 0 : (long)end;
}

void FileIOBinary::Seek(long offset)
{
    lseek(fd, (off_t)offset, SEEK_SET);
}

void FileIOAppend::Open(FileOpenMode m, Error *e)
{
    OpenWith(m, m == FOM_WRITE, e);
}
