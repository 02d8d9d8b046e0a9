#include "stdhdrs.h"

#include "error.h"
#include "fileopen.h"
#include "msgsupp.h"

// Whether a file (or link) of this status passes the rule's owners: its
// owner is the effective user (or root, where trusted), and neither its
// group nor anyone else may write to it. A link's own mode bits mean
// nothing, so only its owner counts.
static bool OwnedAsRuled(const struct stat &st, FileOpenRule rule)
{
    if (rule == FOR_REGULAR)
        return true;
    bool owner = st.st_uid == geteuid() || (rule == FOR_TRUSTED && st.st_uid == 0);
    return owner && (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

int FileOpenChecked(const char *path, int flags, int mode, FileOpenRule rule, Error *e,
                    const ErrorId *notRegular)
{
    const ErrorId &notFile = notRegular ? *notRegular : MsgSupp::NotRegularFile;
    bool writes = (flags & O_ACCMODE) != O_RDONLY;
    if (!writes && rule != FOR_REGULAR)
    {
        struct stat link;
        if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && !OwnedAsRuled(link, rule))
        {
            e->Set(MsgSupp::FileNotPrivate) << path;
            return -3;
        }
    }

    flags |= O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (writes)
        flags |= O_NOFOLLOW;
    int fd = open(path, flags, mode);
    if (fd < 0)
    {
        int why = errno;
        if (writes && why == ELOOP)
        {
            e->Set(MsgSupp::FileLinked) << path;
            return -2;
        }
        // A FIFO that no one reads cannot be opened for writing without
        // waiting; it is no regular file either.
        if (writes && why == ENXIO)
        {
            e->Set(notFile) << path;
            return -2;
        }
        e->Sys("open", path);
        errno = why;
        return -1;
    }

    struct stat st;
    int refused = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refused = -2;
    else if (!OwnedAsRuled(st, rule))
        refused = -3;
    if (refused)
    {
        close(fd);
        e->Set(refused == -2 ? notFile : MsgSupp::FileNotPrivate) << path;
        return refused;
    }
    // Reads and writes of a regular file never wait anyway; the flag goes
    // for form, and for the descriptors that the caller hands on.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
