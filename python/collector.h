// Collector: the callback object of a command whose output goes to Python.
// It runs on whichever thread drives the command, without the GIL, and
// keeps what the server sends as the kit's bytes: the tagged records with
// their fields in order, the information lines, the warnings, and the
// failures. Turning them into Python objects is the caller's business, with
// the GIL held.
//
// Information lines keep the kit's level prefixes ("... " at level 1,
// "... ... " at 2), as the kit's default OutputInfo prints them. With
// `tagged` off a record is shown as the kit's default OutputStat shows it,
// as information lines ("... name value", then an empty line).
//
// Failures are the messages of severity E_FAILED or worse, and text the
// server sends through the older OutputError callback unless it marks it a
// warning.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "clientuser.h"
#include "error.h"

// One tagged record: its fields as (name, value), in the order they came.
using Record = std::vector<std::pair<std::string, std::string>>;

// The failures of one command.
struct Failure
{
    ErrorSeverity severity = E_EMPTY; // the worst
    int generic = 0;                  // the generic code of the first
    std::vector<int> codes;           // the unique codes of the messages, as `text` shows them
    bool timedOut = false;            // one was a wait on the server that ran out
    std::string text;                 // their formatted texts, one per line

    void Add(const Error &e);
    void Add(ErrorSeverity s, const char *text);
};

class Collector : public ClientUser
{
public:
    explicit Collector(bool tagged) : tagged(tagged) {}

    void OutputStat(StrDict *varList) override;
    void HandleError(Error *err) override;
    void OutputError(char *errBuf) override;
    void OutputInfo(char level, char *data) override;
    void OutputText(char *data, int length) override;
    void OutputBinary(char *data, int length) override;

    std::vector<Record> records;
    std::vector<std::string> info;
    std::vector<std::string> warnings;
    Failure failure;

protected:
    // Where a complete record goes: into `records`, unless a subclass hands
    // it on.
    virtual void Deliver(Record &&record) { records.push_back(std::move(record)); }

private:
    bool tagged;
};

// The unique codes of the messages of `e`, newest first, as its text shows
// them.
std::vector<int> ErrorCodes(const Error &e);

// Whether `e` holds a wait on the server that ran out (connect, receive or
// send).
bool IsTimeout(const Error &e);
