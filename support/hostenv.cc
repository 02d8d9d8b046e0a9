// Host facts: host name, working directory, login name, user id.

#include "stdhdrs.h"

#include <pwd.h>

#include <vector>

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

// The most room given to one password-database entry: entries are a few
// hundred bytes, and a lookup that keeps asking for more is given up.
static const size_t MaxEntryBytes = 1 << 20;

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

// The password-database entry of the real user id, into `entry` with its
// strings in `buffer`; false when there is none. The reentrant lookup, as
// connections on several threads may ask at once.
static bool OwnEntry(struct passwd *entry, std::vector<char> &buffer)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(hint > 0 ? (size_t)hint : 1024);
    struct passwd *found = nullptr;
    int r;
    while ((r = getpwuid_r(getuid(), entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < MaxEntryBytes)
        buffer.resize(buffer.size() * 2);
    return r == 0 && found;
}

int HostEnv::GetUser(StrBuf &result)
{
    if (const char *user = getenv("USER"))
    {
        result.Set(user);
        return 1;
    }
    struct passwd pw;
    std::vector<char> buffer;
    if (!OwnEntry(&pw, buffer))
        return 0;
    result.Set(pw.pw_name);
    return 1;
}

int HostEnv::GetUid(int &result)
{
    struct passwd pw;
    std::vector<char> buffer;
    if (!OwnEntry(&pw, buffer))
        return 0;
    result = (int)pw.pw_uid;
    return 1;
}
