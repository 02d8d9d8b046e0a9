// PathSys: the factory and PathUNIX, paths in "/"-separated syntax.

#include "stdhdrs.h"

#include "error.h"
#include "errorlog.h"
#include "msgsupp.h"
#include "pathsys.h"

const char *const osNames[] = {"UNIX", "vms", "NT", "Mac", nullptr};

// The row of osNames this platform's path class serves.
static const int OsUnix = 0;
static const int OsCount = 4;

PathSys::~PathSys() {}

PathSys *PathSys::Create()
{
    return Create(OsUnix);
}

PathSys *PathSys::Create(int os)
{
    if (os == OsUnix)
        return new PathUNIX;
    if (os > OsUnix && os < OsCount)
        return nullptr; // a known system without a path class here

    AssertError.Set(MsgSupp::BadOS) << "current";
    ErrorLog::Abort(&AssertError);
    return nullptr;
}

PathSys *PathSys::Create(const StrPtr &os, Error *e)
{
    for (int i = 0; osNames[i]; i++)
    {
        if (os == osNames[i])
        {
            if (PathSys *p = Create(i))
                return p;
            break;
        }
    }
    // Unknown, or known but without a class on this platform: either way
    // its paths cannot be translated here.
    e->Set(MsgSupp::BadOS) << os;
    return nullptr;
}

const char *PathSys::GetOS()
{
    return osNames[OsUnix];
}

// True when `path` begins with `prefix` and the match ends at a component
// boundary; `path` then moves past the prefix and past one "/" after it.
static bool IsUnder(StrRef *path, const char *prefix)
{
    int n = (int)strlen(prefix);
    if (path->Length() < n || memcmp(path->Text(), prefix, n))
        return false;
    if (n && prefix[n - 1] == '/')
    {
        *path += n;
        return true;
    }
    if (path->Length() == n)
    {
        *path += n;
        return true;
    }
    if ((*path)[n] != '/')
        return false;
    *path += n + 1;
    return true;
}

static bool EndsWithSlash(const StrBuf &s)
{
    return s.Length() && s[s.Length() - 1] == '/';
}

void PathUNIX::SetRootedCanon(const StrPtr *root, const char *canon)
{
    if (root)
        Set(root);
    else
        Set("");
    if (!EndsWithSlash(*this))
        Append("/");
    Append(canon);
}

void PathUNIX::SetRootedLocal(const StrPtr *root, const char *local)
{
    if (local[0] == '/')
    {
        Set(local);
        return;
    }

    // `root` may be this very path (a directory being extended): copy it
    // before the buffer is rewritten.
    StrBuf base;
    if (root)
        base.Set(root);
    Set(base);

    StrRef rest(local);
    for (;;)
    {
        if (IsUnder(&rest, ".."))
            ToParent();
        else if (!IsUnder(&rest, "."))
            break;
    }

    if (!Length() || (!EndsWithSlash(*this) && rest.Length()))
        Append("/");
    Append(&rest);
}

int PathUNIX::AppendUnrootedCanon(const StrPtr *root, StrBuf *target)
{
    StrBuf prefix;
    prefix.Set(root);
    StrRef rest(*this);
    if (!IsUnder(&rest, prefix.Text()))
        return 0;
    if (rest.Length() && rest[0] != '/')
        target->Append("/");
    target->Append(&rest);
    return 1;
}

int PathUNIX::ToParent(StrBuf *file)
{
    char *begin = Text();
    char *start = begin + (Length() && begin[0] == '/' ? 1 : 0);
    char *oldEnd = begin + Length();
    char *end = oldEnd;

    if (end > start)
    {
        if (end[-1] == '/')
            --end;
        while (end > start && end[-1] != '/')
            --end;
    }
    if (file)
        file->Set(end, (int)(oldEnd - end));
    if (end > start && end[-1] == '/')
        --end;

    if (end == oldEnd)
        return 0;
    SetEnd(end);
    Terminate();
    return 1;
}
