/*
 * Defines the constant messages of the client layer, pairing a packed code with a text. The CLIENT
 * macro supplies the subsystem, so a row gives only severity, argument count, generic and
 * sub-code. The argument count has to equal the number of placeholders in the text, and a sub-code
 * must be unique here, as it is what tells two rows with otherwise equal fields apart.
 */
#include "stdhdrs.h"

#include "msgclient.h"

// Rows: severity, argument count, generic, sub-code. Sub-code 9 is unassigned.
#define CLIENT(sev, args, gen, sub) ErrorId::MakeCode(sev, args, gen, ES_CLIENT, sub)

// clang-format off
const ErrorId MsgClient::Connect       = {CLIENT(E_FATAL, 0, 0x26, 1), "Connect to server failed; check $ZQPORT."};
// Takes no argument, so the text cannot say what failed; a cause has to be reported by another
// message.
const ErrorId MsgClient::Fatal         = {CLIENT(E_FATAL, 0, 0x22, 2), "Fatal client error; disconnecting."};
const ErrorId MsgClient::BadFlag       = {CLIENT(E_FAILED, 0, 0x01, 3), "Unknown flag.  Try ? for help."};
const ErrorId MsgClient::ClobberFile   = {CLIENT(E_FAILED, 1, 0x22, 4), "Can't clobber writable file %file%"};
const ErrorId MsgClient::MkDir         = {CLIENT(E_FAILED, 1, 0x22, 5), "can't create directory for %file%"};
const ErrorId MsgClient::Eof           = {CLIENT(E_FAILED, 0, 0x22, 6), "EOF reading terminal."};
const ErrorId MsgClient::CantEdit      = {CLIENT(E_FAILED, 1, 0x22, 7), "%type% - can't edit this type of file!"};
const ErrorId MsgClient::NoMerger      = {CLIENT(E_FAILED, 0, 0x22, 8), "No merge program specified with $ZQMERGE or $MERGE."};
const ErrorId MsgClient::ToolServer2   = {CLIENT(E_FAILED, 0, 0x22, 10), "Could not start another ToolServer.  Tool is running under ToolServer."};
const ErrorId MsgClient::ToolServer    = {CLIENT(E_FAILED, 0, 0x22, 11), "Could not start ToolServer."};
const ErrorId MsgClient::ToolCmdCreate = {CLIENT(E_FAILED, 0, 0x22, 12), "Could not create command to send to ToolServer."};
const ErrorId MsgClient::ToolCmdSend   = {CLIENT(E_FAILED, 0, 0x22, 13), "Could not send command to ToolServer."};
const ErrorId MsgClient::Memory        = {CLIENT(E_FATAL, 0, 0x22, 14), "Out of memory"};
const ErrorId MsgClient::CantFindApp   = {CLIENT(E_FATAL, 0, 0x22, 15), "Could not find application."};
const ErrorId MsgClient::BadSignature  = {CLIENT(E_FATAL, 0, 0x22, 16), "EDITOR_SIGNATURE must be 4 characters exactly."};
// The rejected value goes first, then the upper limit: 'abc' and 60 give "Timeout 'abc' is not a
// whole number of seconds from 0 to 60."
const ErrorId MsgClient::BadTimeout    = {CLIENT(E_FATAL, 2, 0x22, 17), "Timeout '%value%' is not a whole number of seconds from 0 to %max%."};
const ErrorId MsgClient::UnknownCharset = {CLIENT(E_FATAL, 2, 0x04, 18), "Character set '%charset%' is unknown; use one of: %names%."};
// The dollar sign is part of the text, so the setting is passed without it: ZQPORT gives "check
// $ZQPORT."
const ErrorId MsgClient::ConnectCheck  = {CLIENT(E_FATAL, 1, 0x26, 19), "Connect to server failed; check $%setting%."};
const ErrorId MsgClient::ConnectFailed = {CLIENT(E_FATAL, 0, 0x26, 20), "Connect to server failed."};
// clang-format on
