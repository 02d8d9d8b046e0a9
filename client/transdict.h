// TransDict: a dictionary that translates between a local character set and
// the UTF-8 of another dictionary, the connection's messages.
//
// Reading a variable converts its name to UTF-8, looks it up in `dict` (by
// the name as given when the converted one is not there, since the
// protocol's names are ASCII and asked for in ASCII) and converts the value
// to the local set; writing converts the value to UTF-8
// and sets it in `dict` under the name as given. Walking the variables by
// index converts each one's own value, so a repeated name yields each of its
// values and a walk costs time linear in the message; a value the walk
// cannot convert comes as it is in `dict`, so that no field after it is
// lost, with LastErr() set. Otherwise a value that cannot be
// converted is neither returned nor sent: the read gives null, the write
// sets nothing, and a later GetVar(name, e) reports MsgSupp::NoTransVar
// with the value's bytes in upper-case hexadecimal.
//
// The cache: converted values are kept (with the local values written) so
// that a read returns a stable pointer. Every pointer a read returns stays
// valid, and its text unchanged, until Clear(), which the connection calls
// at the start of every server callback: a value never outlives one
// callback. RemoveVar forgets a name's cached value without moving others.
//
// Ownership: `dict` belongs to the caller and must outlive the TransDict.
// The converter given to the constructor becomes the TransDict's, and so
// does its reverse; the destructor deletes both.
#pragma once

#include <deque>

#include "export.h"
#include "strbuf.h"
#include "strdict.h"

class CharSetCvt;
class Error;

class KESTRANA_API TransDict : public StrBufDict
{
public:
    // `cvt` (not null) converts values read from `dict` (UTF-8 to local).
    TransDict(StrDict *dict, CharSetCvt *cvt);
    ~TransDict() override;
    TransDict(const TransDict &) = delete;
    TransDict &operator=(const TransDict &) = delete;

    CharSetCvt *FromCvt() { return fromCvt; }
    CharSetCvt *ToCvt() { return toCvt; }

    // The error of the converter used by the last read or write (0, 1, 2).
    int LastErr() const { return lastErr; }

    // Forget every cached value; pointers returned before are then invalid.
    void Clear();

protected:
    StrPtr *VGetVar(const StrPtr &var) override;
    void VSetVar(const StrPtr &var, const StrPtr &val) override;
    void VRemoveVar(const StrPtr &var) override;
    int VGetVarX(int i, StrRef &var, StrRef &val) override;
    void VSetError(const StrPtr &var, Error *e) override;

private:
    struct Cached
    {
        StrBuf name;
        StrBuf value;
        bool live;
    };

    // The UTF-8 value of the local name `var` in `dict`, or null.
    StrPtr *LookUp(const StrPtr &var);
    // The cached value of `var`, or null.
    StrPtr *Find(const StrPtr &var);
    // Keeps `val` under `var`; the result stays put until Clear.
    StrPtr *Keep(const StrPtr &var, const StrPtr &val);

    StrDict *dict;
    CharSetCvt *fromCvt;
    CharSetCvt *toCvt;
    int lastErr;
    StrBuf lastVal;

    // A deque never moves its elements when it grows at the end, which is
    // what keeps the pointers handed out valid.
    std::deque<Cached> cache;
    // The values a walk by index converted. They are found by no name, and
    // kept apart so that the searches of `cache` stay as short as the
    // callback's reads and writes by name, however long the walk.
    std::deque<StrBuf> walked;
};
