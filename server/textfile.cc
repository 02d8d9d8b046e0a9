#include "stdhdrs.h"

#include "error.h"
#include "fileopen.h"
#include "msgserver.h"
#include "textfile.h"

void ScopedFd::Reset(int to)
{
    if (fd >= 0)
        close(fd);
    fd = to;
}

int ReadTextFd(int fd, const char *name, std::string &out, Error *e)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
    {
        e->Sys("stat", name);
        e->Set(MsgServer::ReadFile) << name;
        return 0;
    }
    // A pipe, a terminal or a device has no end to wait for and no size to
    // bound by; only a regular file is read.
    if (!S_ISREG(st.st_mode))
    {
        e->Set(MsgServer::NotRegular) << name;
        return 0;
    }
    if (st.st_size > MaxTextFile)
    {
        e->Set(MsgServer::TooBig) << name << (int)MaxTextFile;
        return 0;
    }

    // The size is a hint: a file that grows while it is read is read to the
    // limit and refused beyond it.
    out.clear();
    out.reserve((size_t)st.st_size);
    char chunk[65536];
    off_t offset = 0;
    for (;;)
    {
        ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            e->Sys("read", name);
            e->Set(MsgServer::ReadFile) << name;
            return 0;
        }
        if (n == 0)
            return 1;
        if ((long)out.size() + n > MaxTextFile)
        {
            e->Set(MsgServer::TooBig) << name << (int)MaxTextFile;
            return 0;
        }
        out.append(chunk, (size_t)n);
        offset += n;
    }
}

int ReadTextFile(const char *path, std::string &out, Error *e)
{
    // A FIFO is refused, not waited on.
    ScopedFd fd(FileOpenChecked(path, O_RDONLY, 0, FOR_REGULAR, e, &MsgServer::NotRegular));
    if (fd.Get() == -1)
        e->Set(MsgServer::ReadFile) << path;
    if (fd.Get() < 0)
        return 0;
    return ReadTextFd(fd.Get(), path, out, e);
}
