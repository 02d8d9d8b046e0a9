// The generated workspaces of the map-state benchmark, shared by the driver
// (which writes them as a workspace file for zqd) and the stand-in server
// (which answers with them from memory), so that both serve the same set.
//
// Workspace i is "ws<i>", owned by "user<i % 97>" on "host<i % 13>"; its map
// state is 0 (the tool updates it) when `every` > 0 and i % every is
// every - 1, so every = 1 puts every workspace up for update and every = 0
// none. The fields come in the order the test server sends them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mapstate
{

typedef std::vector<std::pair<std::string, std::string>> Fields;

inline bool NeedsUpdate(long i, long every)
{
    return every > 0 && i % every == every - 1;
}

inline Fields Workspace(long i, long every)
{
    std::string n = std::to_string(i);
    return {
        {"client", "ws" + n},
        {"Owner", "user" + std::to_string(i % 97)},
        {"Host", "host" + std::to_string(i % 13)},
        {"MapState", NeedsUpdate(i, every) ? "0" : "1"},
        {"Update", "2026/12/01 10:00:00"},
        {"Access", "2026/12/20 10:00:00"},
        {"Root", "/home/ws" + n},
        {"Description", "generated workspace " + n},
    };
}

// The same workspace as the test server's file spells it.
inline std::string FileRecord(long i, long every)
{
    static const char *const fileNames[] = {"Client", "Owner", "Host", "MapState",
                                            "Update", "Access", "Root", "Description"};
    std::string text;
    Fields fields = Workspace(i, every);
    for (size_t f = 0; f < fields.size(); f++)
        text += std::string(fileNames[f]) + ": " + fields[f].second + "\n";
    return text + "\n";
}

} // namespace mapstate
