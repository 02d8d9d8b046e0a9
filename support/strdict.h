// Dictionaries of named string variables: the kit's common currency. RPC
// messages, tagged output records, error parameters and the connection
// settings are all dictionaries.
//
// Two rules hold for every dictionary here and the RPC layer relies on them:
// names compare exactly (byte for byte, case-sensitive), and setting a
// variable appends it, so when a name occurs more than once a lookup finds
// the oldest entry. ReplaceVar is the operation that replaces.
//
//   StrDict      the abstract interface; the public operations are
//                non-virtual and each ends in one protected V operation.
//   StrVarName   a composed name such as "code0" or "code1,2", held inside
//                the object (at most 63 characters, longer ones are cut).
//   StrPtrDict   holds views: the caller keeps the texts alive.
//   StrBufDict   holds copies of what it is given.
//   StrPtrTable  the positional (unnamed) values of a message, as views.
//
// A dictionary of views keeps only pointers to what it is given: the forms
// that make their text on the spot (SetVar with an int or composed name,
// SetVarV) are for dictionaries that copy or send what they receive.
//
// A missing variable is a null result; every caller tests it. Only
// GetVar(name, Error *) records the absence in an Error.
#pragma once

#include <cstdio>

#include "export.h"
#include "strbuf.h"

class Error;

class KESTRANA_API StrDict
{
public:
    virtual ~StrDict();

    void SetVar(const char *var);
    void SetVar(const char *var, int value);
    void SetVar(const char *var, const char *value);
    void SetVar(const char *var, const StrPtr *value);
    void SetVar(const char *var, const StrPtr &value);
    void SetVar(const StrPtr &var, const StrPtr &value);
    void SetVar(const StrPtr &var, int x, const StrPtr &value);
    void SetVar(const char *var, int x, const StrPtr &value);
    void SetVar(const char *var, int x, int y, const StrPtr &value);

    // Set "name=value" (no '=': the whole text names an empty value).
    void SetVarV(const char *text);

    // Each argument, in order, as a variable with the empty name: how the
    // positional arguments of a command travel. Either form of argument
    // vector: main's, or an array of string literals.
    void SetArgv(int argc, char *const *argv);
    void SetArgv(int argc, const char *const *argv);

    // Remove the first variable of that name, then append the new value.
    // A null value changes nothing.
    void ReplaceVar(const char *var, const char *value);
    void RemoveVar(const char *var);

    StrPtr *GetVar(const char *var);
    StrPtr *GetVar(const StrPtr &var);
    StrPtr *GetVar(const StrPtr &var, int x);
    StrPtr *GetVar(const StrPtr &var, int x, int y);

    // The lookup of a required variable: when it is missing the absence is
    // recorded in e (through VSetError) and null is returned.
    StrPtr *GetVar(const char *var, Error *e);

    // The i-th variable in storage order; 0 when there is none, so iterating
    // i from 0 until it returns 0 visits every variable.
    int GetVar(int i, StrRef &var, StrRef &val);

    // Write every variable as a "name=value" line. Returns 1.
    int Save(FILE *out);

    // Read "name=value" lines, skipping those that start with '#' or have no
    // '='. The values are handed to VSetVar as views of buffers that Load
    // reuses, so only a copying dictionary keeps them. A line longer than
    // 4096 characters is cut there and the rest of it skipped. Returns 1.
    int Load(FILE *in);

protected:
    virtual StrPtr *VGetVar(const StrPtr &var) = 0;
    virtual void VSetVar(const StrPtr &var, const StrPtr &val);
    virtual void VRemoveVar(const StrPtr &var);
    virtual int VGetVarX(int i, StrRef &var, StrRef &val);
    virtual void VSetError(const StrPtr &var, Error *e);
};

// The name the user-interface callbacks know a dictionary by.
typedef StrDict ClientVarList;

class KESTRANA_API StrVarName : public StrRef
{
public:
    StrVarName(const StrPtr &name, int x);
    StrVarName(const StrPtr &name, int x, int y);
    StrVarName(const char *name, int x);
    StrVarName(const char *name, int x, int y);

    // The view points into varName, so a copy must point into its own.
    StrVarName(const StrVarName &s);
    StrVarName &operator=(const StrVarName &s);

    // The composed name with its NUL; longer names are cut to fit.
    static const int MaxName = 64;

private:
    void Compose(const char *name, int len, int x, const int *y);

    char varName[MaxName];
};

class KESTRANA_API StrPtrDict : public StrDict
{
public:
    StrPtrDict();
    ~StrPtrDict() override;
    StrPtrDict(const StrPtrDict &) = delete;
    StrPtrDict &operator=(const StrPtrDict &) = delete;

    // Forget every variable; the array stays for reuse.
    void Clear() { count = 0; }

protected:
    StrPtr *VGetVar(const StrPtr &var) override;
    void VSetVar(const StrPtr &var, const StrPtr &val) override;
    void VRemoveVar(const StrPtr &var) override;
    int VGetVarX(int i, StrRef &var, StrRef &val) override;

private:
    struct Entry
    {
        StrRef name;
        StrRef value;
    };

    Entry *entries;
    int capacity;
    int count;
};

class KESTRANA_API StrBufDict : public StrDict
{
public:
    StrBufDict();
    StrBufDict(StrDict &src);
    StrBufDict(const StrBufDict &src);
    ~StrBufDict() override;

    StrBufDict &operator=(StrDict &src);
    StrBufDict &operator=(const StrBufDict &src);

    // Become a copy of src. Names and values are copied as C strings, so a
    // value is cut at its first NUL byte.
    void Set(StrDict &src);

    // Forget every variable; entries and their storage stay for reuse.
    void Clear() { count = 0; }
    int GetCount() const { return count; }

protected:
    StrPtr *VGetVar(const StrPtr &var) override;
    void VSetVar(const StrPtr &var, const StrPtr &val) override;
    void VRemoveVar(const StrPtr &var) override;
    int VGetVarX(int i, StrRef &var, StrRef &val) override;

private:
    struct Entry
    {
        StrBuf name;
        StrBuf value;
    };

    void Release();

    Entry *entries;
    int capacity;
    int count;
};

class KESTRANA_API StrPtrTable
{
public:
    StrPtrTable();
    ~StrPtrTable();
    StrPtrTable(const StrPtrTable &) = delete;
    StrPtrTable &operator=(const StrPtrTable &) = delete;

    // Append a view of value; the caller keeps the text alive.
    void SetVar(const StrPtr &value);

    // Forget every value; the array stays for reuse.
    void Clear() { count = 0; }

    int Count() const { return count; }
    StrRef *Get(int i) const { return i >= 0 && i < count ? &entries[i] : nullptr; }

    // Read directly by the RPC layer as its argument vector.
    StrRef *entries;
    int capacity;
    int count;
};
