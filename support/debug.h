// Debug: the process-wide debug levels, one int per named category, that
// guard every trace line of the kit. A trace line of category c with
// threshold t is printed (with printf, to standard output) only when
// `zqdebug.Level(c) > t`. All levels start at 0, so nothing is traced unless
// a program built on the kit calls SetLevel; the kit itself never does.
//
// `zqdebug` is initialised at compile time, so it may be read by the
// constructors of other global objects.
#pragma once

#include "export.h"

// The categories, in the order of their names in DebugNames.
enum DebugType
{
    DT_DB,
    DT_DBMAP,
    DT_DIFF,
    DT_DM,
    DT_HANDLE, // the handle table
    DT_INDEX,
    DT_LBR,
    DT_MAP,
    DT_NET, // endpoints, transports and the buffered stream
    DT_RCS,
    DT_RECORDS, // VarArray
    DT_RPC,     // message buffers, connection and dispatcher
    DT_SERVER,
    DT_SPEC,
    DT_FTP,
    DT_PROC,
    DT_APP,
    DT_WG,
    DT_LAST
};

// The category names, indexed by DebugType: "db", "dbmap", ... "wg".
extern KESTRANA_API const char *const DebugNames[DT_LAST];

class KESTRANA_API Debug
{
public:
    constexpr Debug() : levels{} {}

    // Every category to `level`.
    void SetLevel(int level);

    // One setting: "value" sets every category; "name=value" sets each
    // category whose name begins with `name` (so "r=1" sets rcs, records and
    // rpc, and "=2" sets all).
    void SetLevel(const char *setting);

    // Whether SetLevel would understand `setting`: null when its name is a
    // prefix of some category's (or absent) and its value a whole number in
    // the range of an int; otherwise a short text saying what is wrong with
    // it, for the program that read the setting to show. SetLevel itself
    // stays lenient (a value is read as atoi reads it), so that settings
    // that worked before keep working.
    static const char *CheckSetting(const char *setting);

    // Make standard output unbuffered, so trace lines appear at once and in
    // order with other output. Every SetLevel ends with this.
    void Unbuffer();

    // A category outside the table reads as 0.
    int Level(int category) const
    {
        return category >= 0 && category < DT_LAST ? levels[category] : 0;
    }

private:
    int levels[DT_LAST];
};

extern KESTRANA_API Debug zqdebug;
