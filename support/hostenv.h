// HostEnv: the few facts about the machine and the user that the connection
// falls back to when neither the application nor the environment lookup
// supplied a setting: host name, working directory, login name and user id.
//
// HostEnv has no state; make a temporary and ask. Every operation returns 1
// on success and 0 on failure. The result buffer is always left holding a
// NUL-terminated text (possibly empty) on success; on failure GetUser and
// GetUid leave their result untouched.
#pragma once

#include "export.h"

class StrBuf;

class KESTRANA_API HostEnv
{
public:
    // The host name, whole even when it is longer than the traditional
    // 64-byte area.
    int GetHost(StrBuf &result);

    // $PWD when it exists, taken as it is (it may name a path through
    // symbolic links). Otherwise the system's working directory of any
    // length, or an empty text when the system cannot tell (the directory
    // was removed). Always returns 1.
    int GetCwd(StrBuf &result);

    // $USER when it exists (even empty), else the login name of the real
    // user id from the password database.
    int GetUser(StrBuf &result);

    // The real user id, provided the password database knows it.
    int GetUid(int &result);
};
