// The texts of setmapstate's --json output: JSON Lines, one object a line.
//
// These functions only make text; the Console decides when it is written.
// Every object is one line ending in a newline, with a "type" member first:
// "workspace" (a workspace acted on), "skipped" (a record left alone with a
// line of its own), "error", "info" (what the listing printed) and
// "summary", last. The members are those the manual page lists; a later
// version only ever adds members.
//
// Texts from the server are bytes of unknown encoding. Valid UTF-8 is kept
// as it is, but for the controls (C0, DEL, C1), which are escaped, so that a
// terminal never acts on them; a byte that is not part of valid UTF-8 is
// written as the lone surrogate \udcXX (XX the byte), which a JSON reader
// accepts and from which Python gets the byte back with
// s.encode("utf-8", "surrogateescape").
//
// A workspace's object is made in two parts: its head, from the record, when
// the record is handed out, and the rest once its command has ended, from
// the entries its callbacks collected: each entry is a JSON value followed
// by a comma, so that entries join by appending (JsonArray closes them).

#ifndef SETMAPSTATE_JSONLINES_H
#define SETMAPSTATE_JSONLINES_H

#include <string>

#include "strbuf.h"

// `text` as a JSON string, quotes included, appended to `json`.
void AppendJsonString(std::string &json, const char *text, size_t length);
std::string JsonString(const std::string &text);

// The opening members of a workspace's object: its workspace, owner and
// host (null when `host` is null or empty) and its command.
std::string JsonWorkspaceHead(const StrPtr &client, const StrPtr &owner, const StrPtr *host);

// Entries of a command's output and failures, as the server sent them: an
// information message of `level` (its text without the dots the human
// lines put before it), plain text output, and a failure's text (its one
// trailing newline left off).
std::string JsonInfoEntry(char level, const char *data);
std::string JsonTextEntry(const char *data, size_t length);
std::string JsonFailureEntry(const char *text);

// The head with its outcome ("done", "failed", "dry run") and its entries,
// as a whole line.
std::string JsonWorkspace(const std::string &head, const char *outcome, const std::string &info,
                          const std::string &failures);

// An error object: {"type":"error","error":KIND,"message":MESSAGE}, the
// message as the human mode writes it on standard error, its trailing
// newline left off.
std::string JsonError(const char *kind, const std::string &message);

// A skipped record: its workspace (null when the record names none), the
// reason's key, and the message the human mode writes.
std::string JsonSkipped(const StrPtr *client, const char *reason, const std::string &message);

// What the listing printed: {"type":"info","level":L,"text":T}.
std::string JsonListingInfo(char level, const char *data);

#endif
