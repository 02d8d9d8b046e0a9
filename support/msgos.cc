/*
 * Defines the constant messages for failed system calls and for the handle table, each a code
 * packed under ES_OS with its text. Handlers sets the three handle messages and supplies the
 * handle name as their one argument.
 */
#include "stdhdrs.h"

#include "msgos.h"

// Rows: severity, argument count, generic, sub-code. Sub-codes 3 and 4 are
// unassigned.
#define OS(sev, args, gen, sub) ErrorId::MakeCode(sev, args, gen, ES_OS, sub)

// clang-format off
const ErrorId MsgOs::Sys       = {OS(E_FAILED, 3, 0x21, 1), "%operation%: %arg%: %errmsg%"};
const ErrorId MsgOs::SysUn     = {OS(E_FAILED, 3, 0x21, 2), "%operation%: %arg%: unknown errno %errno%"};
const ErrorId MsgOs::TooMany   = {OS(E_FATAL, 1, 0x21, 5), "%handle%: too many handles!"};
const ErrorId MsgOs::Deleted   = {OS(E_FATAL, 1, 0x21, 6), "%handle%: deleted handled!"};
// Handlers::Find sets this when no entry has the name; Deleted means the entry is there but its
// object is gone.
const ErrorId MsgOs::NoSuch    = {OS(E_FATAL, 1, 0x21, 7), "%handle%: no such handle!"};
const ErrorId MsgOs::EmptyFork = {OS(E_FAILED, 1, 0x22, 8), "Resource fork for %file% from server is empty."};
// clang-format on
