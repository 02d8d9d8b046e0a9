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
//
// An error decoded from a message's variables formats from the message's
// variables, not its own; `keptVars` holds copies of those it looks up, taken
// at decoding, and `lookupDict` then points at it. So no decoded error, nor
// any copy of one, refers to the text it came from. The one exception is an
// error decoded as borrowed: `borrowed` (and `lookupDict`) is then the
// message itself, until a copy takes what it formats from there.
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

class ErrorValueKeeper;

class ErrorPrivate : public StrDict
{
public:
    struct Var
    {
        StrRef name;
        int offset;
        int length;
    };

    ErrorPrivate()
        : lookupDict(this), borrowed(nullptr), errorCount(0), argCursor(nullptr), varCount(0)
    {
    }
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

    // Formats the messages newest first into `buf` (Error::Fmt's work),
    // filling placeholders from `vars`. With `keep`, every value handed to
    // the expansion and every local format found is also copied there, so
    // that formatting later from `keep` gives the same text. True when a
    // local format ("lfmt<i>") took the place of a message's own.
    bool FmtMessages(StrDict &vars, StrBuf &buf, int opts, ErrorValueKeeper *keep) const;

    // Fills `keptVars` with what formatting from `from` reads, with and
    // without the local formats, and makes it the lookup dictionary.
    void KeepVars(StrDict &from);

    StrDict *lookupDict;
    StrDict *borrowed; // the input a borrowed decoding formats from, or null
    int errorCount;
    ErrorId ids[ErrorMaxIds];
    StrBuf argText;
    StrBuf fmtText;
    const char *argCursor;
    StrRef found;
    int varCount;
    Var vars[ErrorMaxVars];
    StrBufDict keptVars;

protected:
    StrPtr *VGetVar(const StrPtr &var) override;
    int VGetVarX(int i, StrRef &var, StrRef &val) override;
};
