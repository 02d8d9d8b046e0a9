// LoadSymbols: binds functions of a system library the first time they are
// needed, instead of at every start of every program linked with the kit.
//
// A library linked in the ordinary way is loaded, and all its symbols
// bound, before main runs, used or not. The cryptography and TLS libraries
// cost a program that never opens a "tls:" connection nor answers a
// password challenge more than the rest of its start (thousands of symbols
// bound eagerly), so the kit opens them with dlopen when they are first
// wanted: the digest (md5.cc) and the TLS layer (net/nettls.cc) each list
// the functions they call and call them through the slots filled here.
//
// LoadSymbols opens `soname` (the library's versioned name, the one the
// kit was built against) and fills `slots[i]` with the address of
// `names[i]` for each of the `count` names. True when every one was found;
// otherwise false with the reason (the loader's own words) in `why`, and
// the slots untouched. The library stays loaded for the life of the
// process. Callers load once (std::call_once) and read the slots after.
#pragma once

#include "export.h"

class StrBuf;

KESTRANA_API bool LoadSymbols(const char *soname, const char *const *names, void **slots,
                              int count, StrBuf *why);
