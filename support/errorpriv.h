// ErrorPrivate: the body of an Error, shared by the error's own sources only
// (error.cc, errormarshal.cc). It is the dictionary of the error's own
// variables, so that formatting can expand placeholders from it like from any
// other dictionary.
//
// Values live in `argText` by offset, not by pointer, because `argText` moves
// when it grows. Variable names are views of text owned elsewhere: the format
// the name was taken from, or `fmtText` after decoding. `fmtText` holds the
// format texts the error owns (decoded messages); ids and names that point
// into it are moved along with it when an error is copied.
#pragma once

#include "error.h"
#include "strbuf.h"
#include "strdict.h"

// A severity from outside (a server's code word, a decoded integer) may be
// any number; Error::severityText has five entries. Anything that is not one
// of the five counts as fatal, so that garbage never reads as success.
inline ErrorSeverity SeverityFromCode(int s)
{
    return s >= E_EMPTY && s <= E_FATAL ? static_cast<ErrorSeverity>(s) : E_FATAL;
}

class ErrorPrivate : public StrDict
{
public:
    struct Var
    {
        StrRef name;
        int offset;
        int length;
    };

    ErrorPrivate() : lookupDict(this), errorCount(0), argCursor(nullptr), varCount(0) {}
    ~ErrorPrivate() override {}

    // Starts a fresh chain: no messages, no variables, nothing to fill.
    // `fmtText` is left alone.
    void Reset();

    // Stores an id, the ninth and later replacing the eighth; returns its
    // index.
    int AddId(const ErrorId &id);

    // Adds a variable whose value is copied into `argText`, the eleventh and
    // later replacing the tenth; returns its index.
    int AddVar(const StrPtr &name, const StrPtr &value);

    StrDict *lookupDict;
    int errorCount;
    ErrorId ids[ErrorMaxIds];
    StrBuf argText;
    StrBuf fmtText;
    const char *argCursor;
    StrRef found;
    int varCount;
    Var vars[ErrorMaxVars];

protected:
    StrPtr *VGetVar(const StrPtr &var) override;
    int VGetVarX(int i, StrRef &var, StrRef &val) override;
};
