// Error: the accumulator through which every operation of the kit reports
// failure. Nothing is thrown: an operation that can fail takes an `Error *`,
// sets one or more catalogued messages on it (an `ErrorId`, see the Msg*
// catalogs) and supplies the values of their `%name%` placeholders with `<<`,
// in order. The caller tests `Test()` afterwards.
//
// One Error holds a short chain of messages (at most `ErrorMaxIds`), the newest
// describing the outermost failure; its severity is the worst of them, and
// `Fmt` writes them newest first. The messages and their variables live in a
// private body (`ErrorPrivate`) made at the first `Set` and owned by the
// Error for its whole life; an empty Error is three words and allocates
// nothing. `Clear()` empties the error but keeps the body for reuse.
//
// The same object travels between client and server in three encodings
// (`Marshall0/1/2`, `UnMarshall0/1/2`). The decoders never fail: malformed
// input yields a defined, bounded result (see the comments in
// errormarshal.cc). A decoded error owns everything it formats -- its
// formats and the values of their placeholders, copied out of the input --
// and so does every copy of it: it may be kept and formatted after the
// input (a received message, say) is gone.
#pragma once

#include "export.h"

class StrPtr;
class StrBuf;
class StrDict;
class ErrorPrivate;

enum ErrorSeverity
{
    E_EMPTY = 0,  // no error
    E_INFO = 1,   // information only; Test() is false
    E_WARN = 2,   // a warning
    E_FAILED = 3, // the operation failed
    E_FATAL = 4   // the operation failed and the connection is unusable
};

// Flags for Error::Fmt, combinable.
enum ErrorFmtOps
{
    EF_PLAIN = 0x00,   // messages separated by newlines, none after the last
    EF_INDENT = 0x01,  // a tab before each message
    EF_NEWLINE = 0x02, // a newline after the last message too
    EF_NOXLATE = 0x04  // ignore server-supplied local formats ("lfmt<i>")
};

// A catalog entry: a packed code word and a message format. Plain data, so
// that the catalogs are initialised at compile time, before any constructor
// of the program runs.
//
// Code word, most significant bits first: severity (4 bits), argument count
// (4), generic classification (8), subsystem (6), sub-code (10).
struct KESTRANA_API ErrorId
{
    int code;
    const char *fmt;

    int Severity() const { return static_cast<unsigned>(code) >> 28; }
    int ArgCount() const { return (code >> 24) & 0x0f; }
    int Generic() const { return (code >> 16) & 0xff; }
    int Subsystem() const { return (code >> 10) & 0x3f; }
    int SubCode() const { return code & 0x3ff; }
    int UniqueCode() const { return code & 0xffff; }

    // Packs the fields of a catalog row into a code word.
    static constexpr int MakeCode(int severity, int args, int generic, int subsystem, int subCode)
    {
        return (severity << 28) | (args << 24) | (generic << 16) | (subsystem << 10) | subCode;
    }
};

// Subsystem numbers of the kit's catalogs; other values arrive from servers.
enum ErrorSubsystem
{
    ES_OS = 0,    // MsgOs
    ES_SUPP = 1,  // MsgSupp
    ES_RPC = 3,   // MsgRpc
    ES_CLIENT = 8 // MsgClient
};

// Limits of one error. A ninth message replaces the eighth, an eleventh
// variable the tenth: the oldest context is what a user needs least.
const int ErrorMaxIds = 8;
const int ErrorMaxVars = 10;

class KESTRANA_API Error
{
public:
    constexpr Error() : severity(E_EMPTY), generic(0), ep(nullptr) {}
    Error(const Error &src);
    ~Error();

    // Copies severity, messages and every value the source formats from:
    // the copy formats as the source does and depends on nothing of it.
    Error &operator=(const Error &src);

    void Clear() { severity = E_EMPTY; }

    // True for warnings, failures and fatal errors; false for information.
    int Test() const { return severity > E_INFO; }
    int IsInfo() const { return severity == E_INFO; }
    int IsWarning() const { return severity == E_WARN; }
    int IsError() const { return severity >= E_FAILED; }
    int IsFatal() const { return severity == E_FATAL; }

    ErrorSeverity GetSeverity() const { return severity; }
    int GetGeneric() const { return generic; }
    const char *FmtSeverity() const { return severityText[severity]; }

    // Adds a message; chain its placeholder values behind with `<<`.
    Error &Set(const ErrorId &id);

    // Adds a message given only a severity and a format (generic 0, no
    // catalog code). The format must outlive the error's use.
    Error &Set(ErrorSeverity s, const char *fmt);

    // Supplies the next placeholder value of the newest message. The value is
    // copied; a value with no placeholder left for it is dropped.
    Error &operator<<(const StrPtr &arg);
    Error &operator<<(const StrPtr *arg);
    Error &operator<<(const char *arg);
    Error &operator<<(int arg);

    // The i-th message in the order set, or null.
    ErrorId *GetId(int i) const;

    // Formats the messages newest first, one per line. Clears `buf` first
    // unless the error is info only; an empty error leaves `buf` untouched.
    void Fmt(StrBuf &buf, int opts = EF_PLAIN) const;
    void Fmt(StrBuf *buf, int opts = EF_PLAIN) const { Fmt(*buf, opts); }

    // Records the failure of a system call from `errno`: MsgOs::Sys with the
    // system's text, or MsgOs::SysUn with the number when it has none.
    void Sys(const char *op, const char *arg);
    void Net(const char *op, const char *arg) { Sys(op, arg); }

    // Prints the error's contents to standard output, for debugging.
    void Dump(const char *trace);

    // The three wire encodings; the encoders append to / set in `out`, the
    // decoders replace the error's contents and never fail.
    void Marshall0(StrBuf &out) const;
    void Marshall1(StrDict &out) const;
    void Marshall2(StrBuf &out) const;
    void UnMarshall0(const StrPtr &in);
    void UnMarshall1(StrDict &in);
    void UnMarshall2(const StrPtr &in);

    // Texts of the five severities; failed and fatal share "error".
    static const char *const severityText[];

private:
    ErrorPrivate *Body();
    void AddId(const ErrorId &id);

    ErrorSeverity severity;
    int generic;
    ErrorPrivate *ep;
};

// Doubles every '%' of `buf` from byte `offset` on. `buf` keeps its NUL.
KESTRANA_API void EscapePercents(StrBuf &buf, int offset);
