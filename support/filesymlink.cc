// FileIOSymlink: a symbolic link handled as a file whose content is the
// link's target.

#include "stdhdrs.h"

#include <algorithm>

#include "error.h"
#include "filesys.h"

// readlink is tried with this many bytes, doubling while the target might
// not have fit, up to the bound (far past PATH_MAX).
static const int LinkFirstArea = 256;
static const int LinkMaxArea = 1 << 16;

FileIOSymlink::~FileIOSymlink()
{
    if (IsDeleteOnClose())
        Unlink(nullptr);
}

void FileIOSymlink::Open(FileOpenMode m, Error *e)
{
    mode = m;
    offset = 0;
    value.Clear();
    value.Terminate();
    if (m == FOM_WRITE)
    {
        isOpen = 1;
        return;
    }

    for (int area = LinkFirstArea; area <= LinkMaxArea; area *= 2)
    {
        value.Clear();
        char *p = value.Alloc(area);
        ssize_t n = readlink(Name(), p, (size_t)area);
        if (n < 0)
            break;
        if (n < area)
        {
            value.SetLength((int)n);
            value.Terminate();
            isOpen = 1;
            return;
        }
    }
    value.Clear();
    value.Terminate();
    e->Sys("open for read", Name());
}

int FileIOSymlink::Read(char *buf, int len, Error *)
{
    if (!isOpen || mode != FOM_READ)
        return 0;
    int n = std::min(len, value.Length() - offset);
    memcpy(buf, value.Text() + offset, n);
    offset += n;
    return n;
}

void FileIOSymlink::Write(const char *buf, int len, Error *)
{
    if (isOpen && mode == FOM_WRITE)
        value.Append(buf, len);
}

void FileIOSymlink::Close(Error *e)
{
    if (!isOpen)
        return;
    isOpen = 0;
    if (mode != FOM_WRITE)
        return;

    // A link cannot be rewritten in place: the old one (or a file of that
    // name) goes first.
    unlink(Name());
    if (symlink(value.Text(), Name()) < 0)
        e->Sys("symlink", Name());
}
