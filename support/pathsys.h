// PathSys: a path held as text (the object is the StrBuf holding it), with
// the operations that join, cut and compare paths in one system's syntax.
// "Local" in a name means this machine's syntax, "Canon" the "/"-separated
// syntax of the server; the first argument of the joining operations is the
// root directory.
//
// `PathSys::Create()` makes the object for the local system, here PathUNIX;
// `GetOS()` names it "UNIX". The caller owns what Create returns. The other
// systems of `osNames` (vms, NT, Mac) have no path class on this platform.
#pragma once

#include "export.h"
#include "strbuf.h"

class Error;

class KESTRANA_API PathSys : public StrBuf
{
public:
    virtual ~PathSys();

    // root, "/", name; no "." or ".." handling.
    virtual void SetRootedCanon(const StrPtr *root, const char *canon) = 0;
    // `local` relative to root: leading "." and ".." components are resolved
    // against root; a `local` beginning with "/" is taken whole.
    virtual void SetRootedLocal(const StrPtr *root, const char *local) = 0;
    // If this path lies under root, appends the rest (with a leading "/")
    // to `target` and returns 1; else 0 and `target` is left alone.
    virtual int AppendUnrootedCanon(const StrPtr *root, StrBuf *target) = 0;
    // Cuts the last component; `file`, if given, receives it. Returns 1 if
    // anything was removed.
    virtual int ToParent(StrBuf *file = nullptr) = 0;

    // Assigning text sets the path.
    using StrBuf::operator=;

    static PathSys *Create();
    // The class of row `os` of osNames; null for a system without a class
    // here. A value outside the table is a programming error that aborts.
    static PathSys *Create(int os);
    // By exact name; an unknown name records MsgSupp::BadOS and gives null.
    static PathSys *Create(const StrPtr &os, Error *e);
    static const char *GetOS();
};

// The systems Create(int) is indexed by: "UNIX", "vms", "NT", "Mac", null.
extern KESTRANA_API const char *const osNames[];

class KESTRANA_API PathUNIX : public PathSys
{
public:
    void SetRootedCanon(const StrPtr *root, const char *canon) override;
    void SetRootedLocal(const StrPtr *root, const char *local) override;
    int AppendUnrootedCanon(const StrPtr *root, StrBuf *target) override;
    int ToParent(StrBuf *file = nullptr) override;
    using PathSys::operator=;
};
