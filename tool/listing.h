// The listing's side of setmapstate: the callback object of `clients`,
// which decides for each record whether its workspace needs a map state and
// hands the workspace to the inner connections.
//
// A ClientUser1 is the callback object of the one listing command. It prints
// the record's progress line (through the InnerPool, or itself in a dry
// run), counts every record in the Console, and reports what the listing
// itself says. The Console, the pool and the Options must outlive it; the
// Options' selection decides which workspaces it hands out.

#ifndef SETMAPSTATE_LISTING_H
#define SETMAPSTATE_LISTING_H

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "clientuser.h"

#include "console.h"
#include "innerpool.h"

// The callback object of the listing: hands every record that needs it to
// the inner connections (or, in a dry run, only prints its line).
class ClientUser1 : public ClientUser
{
public:
    ClientUser1(Console &c, InnerPool *p, const Options &o) : console(c), pool(p), options(o) {}

    void OutputStat(StrDict *varList) override;
    void OutputError(char *errBuf) override;
    void OutputInfo(char level, char *data) override;
    void Prompt(const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e) override
    {
        console.Prompt(*this, msg, rsp, noEcho, e);
    }

private:
    Console &console;
    InnerPool *pool; // null in a dry run
    const Options &options;
    StrBuf lastHost;
};

#endif
