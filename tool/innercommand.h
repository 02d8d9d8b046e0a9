// The command setmapstate runs in each workspace's name, and the path it
// gives it: the one place they are spelled. The pool sends them, and the
// progress lines, the JSON objects and the help text name the command
// from them, so that what the tool says it runs is what it runs.

#ifndef SETMAPSTATE_INNERCOMMAND_H
#define SETMAPSTATE_INNERCOMMAND_H

#include <string>

#include "zqtags.h"

// Any command run in a workspace's name makes the server record its map
// state; this one reads nothing but one path's record, which need not
// exist, and changes nothing else.
static constexpr const char *InnerCommand = ZQTag::u_fstat;
static constexpr char InnerCommandPath[] = "//depot/foo";

// The command as a command line reads: "fstat //depot/foo".
inline const std::string &InnerCommandText()
{
    static const std::string text = std::string(InnerCommand) + " " + InnerCommandPath;
    return text;
}

#endif
