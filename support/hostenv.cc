// Host facts: host name, working directory, login name, user id.

#include "stdhdrs.h"

#include <pwd.h>

#include "hostenv.h"
#include "strbuf.h"

// The area gethostname fills. POSIX host names are at most 255 bytes, so
// the whole name always fits; the last byte is forced to NUL in case the
// system truncates without terminating.
static const int HostNameArea = 256;

// getcwd is tried with 256 bytes, then twice as much after each ERANGE, up
// to this bound (well past any path the kernel can report).
static const int CwdFirstArea = 256;
static const int CwdMaxArea = 1 << 20;

int HostEnv::GetHost(StrBuf &result)
{
    result.Clear();
    char *area = result.Alloc(HostNameArea);
    if (gethostname(area, HostNameArea) < 0)
    {
        result.Clear();
        result.Terminate();
        return 0;
    }
    area[HostNameArea - 1] = '\0';
    result.SetLength();
    return 1;
}

int HostEnv::GetCwd(StrBuf &result)
{
    if (const char *pwd = getenv("PWD"))
    {
        result.Set(pwd);
        return 1;
    }

    for (int area = CwdFirstArea; area <= CwdMaxArea; area *= 2)
    {
        result.Clear();
        char *p = result.Alloc(area);
        if (getcwd(p, area))
        {
            result.SetLength();
            return 1;
        }
        if (errno != ERANGE)
            break;
    }

    // Removed directory, unreadable parent, absurd depth: the system cannot
    // name the directory, and an empty text says so without guessing.
    result.Clear();
    result.Terminate();
    return 1;
}

int HostEnv::GetUser(StrBuf &result)
{
    if (const char *user = getenv("USER"))
    {
        result.Set(user);
        return 1;
    }
    struct passwd *pw = getpwuid(getuid());
    if (!pw)
        return 0;
    result.Set(pw->pw_name);
    return 1;
}

int HostEnv::GetUid(int &result)
{
    struct passwd *pw = getpwuid(getuid());
    if (!pw)
        return 0;
    result = (int)pw->pw_uid;
    return 1;
}
