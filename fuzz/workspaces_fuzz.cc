// The test server's workspace file: parsed, every field read, every
// workspace found by name. A file that parses is written out again from the
// values read (one "Field: value" line per field, records apart), and that
// text must parse to the same workspaces with the same values: what the
// parse hands out is exactly what a file can say.

#include "stdhdrs.h"

#include <string>

#include "error.h"
#include "strbuf.h"
#include "workspaces.h"
#include "fuzzkit.h"

static std::string Value(const StrRef &v)
{
    return std::string(v.Text(), v.Length());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    WorkspaceFile file;
    Error e;
    if (!file.Parse(text, "workspaces", &e))
    {
        if (!e.Test() || file.Count() != 0)
            abort();
        StrBuf msg;
        e.Fmt(msg);
        return 0;
    }

    std::string written;
    for (int i = 0; i < file.Count(); i++)
    {
        StrRef value;
        for (int f = 0; f < WF_COUNT; f++)
            if (file.Get(i, (WorkspaceFieldId)f, value))
                written += std::string(workspaceFields[f].file) + ": " + Value(value) + "\n";
        written += "\n";
        if (file.Get(i, WF_CLIENT, value) && file.Find(Value(value)) != i)
            abort();
    }

    WorkspaceFile again;
    Error e2;
    if (!again.Parse(written, "written", &e2) || again.Count() != file.Count())
        abort();
    for (int i = 0; i < file.Count(); i++)
        for (int f = 0; f < WF_COUNT; f++)
        {
            StrRef before, after;
            int had = file.Get(i, (WorkspaceFieldId)f, before);
            if (had != again.Get(i, (WorkspaceFieldId)f, after) || (had && !(before == after)))
                abort();
        }
    return 0;
}
