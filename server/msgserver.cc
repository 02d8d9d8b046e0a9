#include "stdhdrs.h"

#include "msgserver.h"

// Rows: severity, argument count, generic, sub-code.
#define SERVER(sev, args, gen, sub) ErrorId::MakeCode(sev, args, gen, ES_SERVER, sub)

// clang-format off
const ErrorId MsgServer::ClientLine     = {SERVER(E_INFO, 4, 0x00, 1), "Client %client% %update% root %root% '%description%'"};
const ErrorId MsgServer::NoSuchFile     = {SERVER(E_WARN, 1, 0x11, 2), "%depotFile% - no such file(s)."};
const ErrorId MsgServer::UnknownClient  = {SERVER(E_FAILED, 1, 0x02, 3), "Client '%client%' unknown - use 'client' command to create it."};
const ErrorId MsgServer::UnknownCommand = {SERVER(E_FAILED, 1, 0x01, 4), "Unknown command '%command%'."};
const ErrorId MsgServer::BadPassword    = {SERVER(E_FAILED, 0, 0x07, 5), "Password invalid."};
const ErrorId MsgServer::ReadFile       = {SERVER(E_FAILED, 1, 0x21, 6), "Can't read %file%."};
const ErrorId MsgServer::WriteFile      = {SERVER(E_FAILED, 1, 0x21, 7), "Can't rewrite %file%."};
const ErrorId MsgServer::BadLine        = {SERVER(E_FAILED, 3, 0x21, 8), "%file%, line %line%: %reason%"};
const ErrorId MsgServer::TooBig         = {SERVER(E_FAILED, 2, 0x21, 9), "%file% is larger than %limit% bytes."};
const ErrorId MsgServer::UpdateFailed   = {SERVER(E_FAILED, 1, 0x21, 10), "Can't record the map state of workspace '%client%'."};
const ErrorId MsgServer::Database       = {SERVER(E_FAILED, 2, 0x21, 11), "Database %file%: %reason%."};
const ErrorId MsgServer::NotDatabase    = {SERVER(E_FAILED, 1, 0x21, 12), "%file% is not a workspace database."};
const ErrorId MsgServer::WriteOutput    = {SERVER(E_FAILED, 0, 0x21, 13), "Can't write standard output."};
const ErrorId MsgServer::NotRegular     = {SERVER(E_FAILED, 1, 0x21, 14), "%file% is not a regular file."};
const ErrorId MsgServer::Locked         = {SERVER(E_FAILED, 2, 0x21, 15), "Database %file% stayed locked by another process for %seconds% seconds; gave up."};
const ErrorId MsgServer::Busy           = {SERVER(E_FAILED, 1, 0x26, 16), "The server is already serving as many connections as it may (%max%); try again later."};
const ErrorId MsgServer::Imported       = {SERVER(E_INFO, 3, 0x00, 17), "Imported %imported% workspace(s) from %file%, replacing %replaced%."};
const ErrorId MsgServer::ImportEmpty    = {SERVER(E_FAILED, 1, 0x21, 18), "%file% holds no workspace; give --allow-empty to remove every workspace."};
// clang-format on
