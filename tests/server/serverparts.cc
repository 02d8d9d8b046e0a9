// The parts of zqd that its unit tests exercise directly. zqd is a program,
// not a library, so its tests build these sources once more, here.

#include "../../server/msgserver.cc"
#include "../../server/textfile.cc"
#include "../../server/users.cc"
#include "../../server/workspaces.cc"
#include "../../server/workspacedb.cc"
