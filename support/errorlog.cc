#include "stdhdrs.h"

#include <syslog.h>

#include "error.h"
#include "errorlog.h"
#include "strbuf.h"
#include "threadsafety.h"

int ErrorLog::useSyslog = 0;
FILE *ErrorLog::errorLog = stderr;
const char *ErrorLog::errorTag = "Error";

Error AssertError;

// Reports of several threads come out one whole report after another, and
// the system log is opened and closed by one of them at a time. Never
// destroyed: a report may be made from a static object's destructor.
static Mutex &ReportLock()
{
    static Mutex *lock = new Mutex;
    return *lock;
}

void ErrorLog::Report(const Error *e)
{
    if (!e || e->GetSeverity() == E_EMPTY)
        return;

    StrBuf text;
    e->Fmt(text, EF_INDENT | EF_NEWLINE);

    MutexLock hold(ReportLock());
    if (useSyslog)
    {
        openlog(errorTag, LOG_PID, LOG_DAEMON);
        syslog(e->IsFatal() ? LOG_ERR : LOG_WARNING, "%s: %s", e->FmtSeverity(), text.Text());
        closelog();
        return;
    }

    // A report made before the stream was set up (from another global's
    // constructor) still goes to standard error.
    FILE *out = errorLog ? errorLog : stderr;
    fprintf(out, "%s %s:\n%s", errorTag, e->FmtSeverity(), text.Text());
    fflush(out);
}

void ErrorLog::Abort(const Error *e)
{
    if (!e || !e->Test())
        return;
    Report(e);
    exit(-1);
}

void ErrorLog::SetLog(const char *name)
{
    if (!name)
        return;
    if (!strcmp(name, "syslog"))
    {
        useSyslog = 1;
        return;
    }

    FILE *f = fopen(name, "a");
    if (!f)
    {
        AssertError.Sys("open", name);
        Abort(&AssertError);
        return;
    }
    errorLog = f;
}
