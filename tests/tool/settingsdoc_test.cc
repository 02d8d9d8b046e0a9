// The kit's table of settings is what the tool's help, its manual page and
// the tool's manual in docs/ describe: a setting the kit gains and nobody documents fails
// here, naming the place that lacks it.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clientsettings.h"

namespace
{

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string HelpText()
{
    std::string out;
    FILE *p = popen(SETMAPSTATE_PATH " --help", "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<const ClientSetting *> Documented()
{
    std::vector<const ClientSetting *> rows;
    for (int id = 0; id < CS_COUNT; ++id)
        if (*ClientSettings()[id].variable)
            rows.push_back(&ClientSettings()[id]);
    for (const ClientSetting *s = ProcessSettings(); s->name; ++s)
        rows.push_back(s);
    return rows;
}

TEST(SettingsDocumentation, EveryVariableIsInTheHelpAndTheManuals)
{
    std::string help = HelpText();
    ASSERT_NE(help.find("settings"), std::string::npos) << help;
    const struct
    {
        const char *where;
        std::string text;
    } places[] = {
        {"setmapstate --help", help},
        {"tool/setmapstate.1", ReadFile(SOURCE_DIR "/tool/setmapstate.1")},
        {"docs/setmapstate.md", ReadFile(SOURCE_DIR "/docs/setmapstate.md")},
    };
    for (const ClientSetting *row : Documented())
        for (const auto &place : places)
            EXPECT_NE(place.text.find(row->variable), std::string::npos)
                << place.where << " does not name " << row->variable;

    // The help gives each one's fallback, as the table words it.
    for (const ClientSetting *row : Documented())
    {
        size_t at = help.find(std::string("  ") + row->variable + " ");
        ASSERT_NE(at, std::string::npos) << row->variable;
        size_t next = help.find("\n  Z", at + 1);
        std::string entry = help.substr(at, next == std::string::npos ? std::string::npos : next - at);
        std::string flat;
        for (char c : entry)
            if (c != '\n' && !(c == ' ' && !flat.empty() && flat.back() == ' '))
                flat += c;
        EXPECT_NE(flat.find(std::string("(default: ") + row->fallback + ")"), std::string::npos)
            << flat;
    }
}

} // namespace
