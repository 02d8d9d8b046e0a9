// The test server's workspace file: parsed, every field read, every
// workspace found by name, and each record's map state rewritten. A
// rewritten text must parse again with the same workspaces and the new map
// state in place, since the server rewrites the file in place that way.

#include "stdhdrs.h"

#include <string>

#include "error.h"
#include "strbuf.h"
#include "workspaces.h"
#include "fuzzkit.h"

// Rewriting every record of a large file is quadratic; a few show the rule.
static const int MaxRewritten = 8;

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

    for (int i = 0; i < file.Count(); i++)
    {
        StrRef value;
        for (int f = 0; f < WF_COUNT; f++)
            file.Get(i, (WorkspaceFieldId)f, value);
        if (file.Get(i, WF_CLIENT, value) &&
            file.Find(std::string(value.Text(), value.Length())) != i)
            abort();
    }

    for (int i = 0; i < file.Count() && i < MaxRewritten; i++)
    {
        StrRef client;
        bool named = file.Get(i, WF_CLIENT, client);
        std::string name = named ? std::string(client.Text(), client.Length()) : "";

        WorkspaceFile again;
        Error e2;
        if (!again.Parse(file.WithMapState(i, "1"), "rewritten", &e2) ||
            again.Count() != file.Count())
            abort();
        StrRef state;
        if (!again.Get(i, WF_MAPSTATE, state) || !(state == "1"))
            abort();
        if (named && again.Find(name) != i)
            abort();
    }
    return 0;
}
