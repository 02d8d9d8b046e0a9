// The table of settings: every row is reachable through Set and Get and
// through its named setter and getter, the flags do what they say, lookups
// by name and by variable find the row, and the getters only read, so that
// several threads may read one connection's settings at once.
//
// Test labels: threads

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "clientapi.h"
#include "clientsettings.h"

static std::string Str(const StrPtr &p)
{
    return std::string(p.Text(), p.Length());
}

// The table's variables are unset for a case and restored after it, and no
// configuration file is looked for.
class SettingsTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int id = 0; id < CS_COUNT; ++id)
            Save(ClientSettings()[id].variable);
        for (const ClientSetting *s = ProcessSettings(); s->name; ++s)
            Save(s->variable);
    }
    void TearDown() override
    {
        for (auto &s : saved)
            if (s.had)
                setenv(s.name.c_str(), s.value.c_str(), 1);
            else
                unsetenv(s.name.c_str());
    }

private:
    void Save(const char *name)
    {
        if (!*name)
            return;
        const char *old = getenv(name);
        saved.push_back({name, old ? old : "", old != nullptr});
        unsetenv(name);
    }
    struct Saved
    {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved;
};

// The named setters and getters of ClientApi, by the table's ids.
struct Named
{
    ClientSettingId id;
    void (ClientApi::*setText)(const char *);
    void (ClientApi::*setPtr)(const StrPtr *);
    const StrPtr &(ClientApi::*get)() const;
};

static const Named named[] = {
#define KESTRANA_NAMED(Name, id) {id, &ClientApi::Set##Name, &ClientApi::Set##Name, &ClientApi::Get##Name},
    KESTRANA_STRING_SETTINGS(KESTRANA_NAMED)
#undef KESTRANA_NAMED
};

TEST_F(SettingsTable, RowsAreInTheOrderOfTheirIdsAndFoundByNameAndVariable)
{
    const ClientSetting *rows = ClientSettings();
    for (int id = 0; id < CS_COUNT; ++id)
    {
        SCOPED_TRACE(rows[id].name);
        EXPECT_EQ(rows[id].id, id);
        EXPECT_EQ(FindClientSetting(rows[id].name), &rows[id]);
        if (*rows[id].variable)
        {
            EXPECT_EQ(FindClientSetting(rows[id].variable), &rows[id]);
        }
    }
    for (const ClientSetting *s = ProcessSettings(); s->name; ++s)
        EXPECT_EQ(FindClientSetting(s->variable), s);
    EXPECT_EQ(FindClientSetting("nosuch"), nullptr);
    EXPECT_EQ(FindClientSetting(""), nullptr);
    EXPECT_EQ(FindClientSetting(nullptr), nullptr);
}

TEST_F(SettingsTable, EverySettableRowGoesThroughSetAndItsNamedSetters)
{
    for (const Named &n : named)
    {
        const ClientSetting &row = ClientSettings()[n.id];
        SCOPED_TRACE(row.name);
        ClientApi api;
        std::string fallback = Str(api.Get(n.id));
        EXPECT_EQ(Str((api.*n.get)()), fallback);

        api.Set(n.id, "by-id");
        EXPECT_EQ(Str(api.Get(n.id)), "by-id");
        EXPECT_EQ(Str((api.*n.get)()), "by-id");
        (api.*n.setText)("by-text");
        EXPECT_EQ(Str(api.Get(n.id)), "by-text");
        StrRef ref("by-ref");
        (api.*n.setPtr)(&ref);
        EXPECT_EQ(Str(api.Get(n.id)), "by-ref");

        // Taking the value back resolves the setting again, from its
        // variable when that is set.
        if (*row.variable)
        {
            setenv(row.variable, "from-env", 1);
            ClientApi withEnv;
            withEnv.Set(n.id, "mine");
            (withEnv.*n.setText)(nullptr);
            EXPECT_EQ(Str(withEnv.Get(n.id)), "from-env");
            unsetenv(row.variable);
        }
        (api.*n.setPtr)(nullptr);
        EXPECT_EQ(Str(api.Get(n.id)), fallback);
    }

    // The host's own and the timeout are no texts to set.
    ClientApi api;
    std::string os = Str(api.GetOs());
    api.Set(CS_OS, "other");
    EXPECT_EQ(Str(api.GetOs()), os);
    api.Set(CS_TIMEOUT, "5");
    EXPECT_EQ(Str(api.Get(CS_TIMEOUT)), "");
    EXPECT_EQ(api.GetTimeout(), 0);
}

TEST_F(SettingsTable, ANewIdentityWaitsForTheServerAgain)
{
    for (int id = 0; id < CS_STRINGS; ++id)
    {
        const ClientSetting &row = ClientSettings()[id];
        if (row.flags & CSF_HOST_ONLY)
            continue;
        SCOPED_TRACE(row.name);
        Client client;
        client.pipelineReady = 1;
        client.Set(ClientSettingId(id), "x");
        EXPECT_EQ(client.pipelineReady, (row.flags & CSF_RESETS_PIPELINE) ? 0 : 1);
    }
}

// The environment read when the connection was made is read again when it
// resolves anew: a program may set a variable between making the ClientApi
// and Init.
TEST_F(SettingsTable, ResolvingAgainReadsTheEnvironmentAgain)
{
    ClientApi api;
    EXPECT_EQ(Str(api.GetLanguage()), "");
    setenv("ZQLANGUAGE", "fr", 1);
    EXPECT_EQ(Str(api.GetLanguage()), "");
    api.ResolveSettings();
    EXPECT_EQ(Str(api.GetLanguage()), "fr");
}

// Getters that stored what they looked up wrote from every reading thread;
// under ThreadSanitizer that was a race.
TEST_F(SettingsTable, SeveralThreadsReadOneConnectionsSettingsAtOnce)
{
    ClientApi api;
    std::vector<std::thread> readers;
    std::vector<std::string> seen(4);
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&api, &seen, t] {
            std::string all;
            for (int round = 0; round < 200; ++round)
            {
                all.clear();
                for (int id = 0; id < CS_COUNT; ++id)
                    all += Str(api.Get(ClientSettingId(id))) + "\n";
                all += Str(api.GetOs()) + Str(api.GetTlsCa()) + std::to_string(api.GetTimeout());
            }
            seen[t] = all;
        });
    for (auto &r : readers)
        r.join();
    for (int t = 1; t < 4; ++t)
        EXPECT_EQ(seen[t], seen[0]);
}
