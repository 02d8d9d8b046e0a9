// The facade's settings: where each comes from (application, configuration
// file, environment, host, built-in default), the blank rule of GetUser, the
// host-derived workspace name, Define, and where the configuration search
// starts. Every case runs in a fresh mkdtemp directory with the settings'
// variables saved and restored around it.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "charcvt.h"
#include "clientapi.h"
#include "msgsupp.h"

// Length and pointer give the whole value, and the copy allows a plain comparison with a literal
// or a std::string.
static std::string Str(const StrPtr &p)
{
    return std::string(p.Text(), p.Length());
}

// The variables a case may change; all restored afterwards.
static const char *const savedVars[] = {"ZQPORT",    "ZQUSER",    "ZQCLIENT", "ZQHOST",
                                        "ZQPASSWD",  "ZQCHARSET", "ZQCONFIG", "ZQLANGUAGE",
                                        "ZQTIMEOUT", "PWD",       "USER"};

// Settings depend on the process environment and on files in parent directories. The fixture gives
// each test a known environment and a directory of its own, then puts everything back, so the
// tests do not affect one another.
class ClientSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *v : savedVars)
        {
            const char *old = getenv(v);
            // The flag keeps "unset" apart from "set to nothing", which the copied value alone
            // cannot do. The text is copied because a later setenv may invalidate the pointer from
            // getenv.
            saved.push_back({v, old ? old : "", old != nullptr});
            // Only the ZQ variables are removed. PWD and USER get known values further down
            // instead.
            if (strncmp(v, "ZQ", 2) == 0)
                unsetenv(v);
        }

        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/clientapi-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with a terminator;
        // the directory name is read back from that same buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();

        // A name no stray file above the scratch directory can have.
        configName = dir.substr(dir.rfind('/') + 1) + ".cfg";
        // For a directory /tmp/clientapi-Ab12Cd the file is called clientapi-Ab12Cd.cfg. The
        // search climbs through the parent directories, so a common name could pick up a file that
        // is not the test's.
        setenv("ZQCONFIG", configName.c_str(), 1);
        // The process never changes its directory. The working directory of a ClientApi is taken
        // from PWD, so setting the variable is enough to move it.
        setenv("PWD", dir.c_str(), 1);
        setenv("USER", "tester", 1);
    }

    void TearDown() override
    {
        // Newest first, so a file goes before the directory that holds it, and the scratch
        // directory is empty by the time rmdir runs. A path written more than once is listed more
        // than once; the extra remove just fails and is ignored.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            remove(it->c_str());
        rmdir(dir.c_str());
        for (const Saved &s : saved)
        {
            if (s.set)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
    }

    // A subdirectory of the scratch directory.
    std::string Subdir(const std::string &name)
    {
        // The parent must exist already, so "a" has to be made before "a/deep".
        std::string path = dir + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        made.push_back(path);
        return path;
    }

    // The configuration file in `in` (the scratch directory by default).
    void WriteConfig(const std::string &text, std::string in = "")
    {
        std::string path = (in.empty() ? dir : in) + "/" + configName;
        // The temporary stream replaces any earlier content and is closed at the end of the
        // statement, so the text is on disk before a ClientApi looks for it.
        std::ofstream(path) << text;
        made.push_back(path);
    }

    struct Saved
    {
        const char *name;
        std::string value;
        bool set;
    };

    std::vector<Saved> saved;
    std::vector<std::string> made; // removed newest first
    std::string dir;
    std::string configName;
};

struct Setting
{
    const char *var;
    const StrPtr &(ClientApi::*get)() const;
    void (ClientApi::*set)(const char *);
};

static const Setting settings[] = {
    {"ZQPORT", &ClientApi::GetPort, &ClientApi::SetPort},
    {"ZQUSER", &ClientApi::GetUser, &ClientApi::SetUser},
    {"ZQCLIENT", &ClientApi::GetClient, &ClientApi::SetClient},
    {"ZQHOST", &ClientApi::GetHost, &ClientApi::SetHost},
    {"ZQPASSWD", &ClientApi::GetPassword, &ClientApi::SetPassword},
    {"ZQCHARSET", &ClientApi::GetCharset, &ClientApi::SetCharset},
    {"ZQLANGUAGE", &ClientApi::GetLanguage, &ClientApi::SetLanguage},
};

// Each row leaves out some of the three sources, and the expected value is that of the first one
// present: application, then file, then environment. Every setting goes through all five rows.
TEST_F(ClientSettings, ApplicationThenConfigurationThenEnvironment)
{
    struct Layers
    {
        const char *app, *config, *env, *expect;
    } layers[] = {
        {"app-value", "config-value", "env-value", "app-value"},
        {nullptr, "config-value", "env-value", "config-value"},
        {nullptr, nullptr, "env-value", "env-value"},
        {nullptr, "config-value", nullptr, "config-value"},
        {"app-value", nullptr, nullptr, "app-value"},
    };

    for (const Setting &s : settings)
    {
        for (const Layers &l : layers)
        {
            SCOPED_TRACE(std::string(s.var) + " app=" + (l.app ? l.app : "-") + " config=" +
                         (l.config ? l.config : "-") + " env=" + (l.env ? l.env : "-"));
            // The file is rewritten for every row, with empty text when the row has no
            // configuration value, so the value of the row before cannot answer.
            WriteConfig(l.config ? std::string(s.var) + "=" + l.config + "\n" : "");
            if (l.env)
                setenv(s.var, l.env, 1);
            else
                unsetenv(s.var);

            // Made anew once file and environment are in place, so that no value resolved for an
            // earlier row is carried over.
            ClientApi api;
            if (l.app)
                (api.*s.set)(l.app);
            EXPECT_EQ(Str((api.*s.get)()), l.expect);
            unsetenv(s.var);
        }
    }
}

// Zero from the application is a real answer and beats the 30 of the environment, while -1 means
// not set. A number above the limit is cut to it: 2000000000 becomes 1000000.
TEST_F(ClientSettings, TimeoutFromApplicationThenConfigurationThenEnvironment)
{
    struct
    {
        int app; // -1: the application sets none
        const char *config, *env;
        int expect;
    } cases[] = {
        {-1, nullptr, nullptr, 0},
        {-1, nullptr, "30", 30},
        {-1, "12", "30", 12},
        {5, "12", "30", 5},
        {0, nullptr, "30", 0}, // the application may ask for no bound
        {2000000000, nullptr, nullptr, 1000000},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.app);
        WriteConfig(c.config ? std::string("ZQTIMEOUT=") + c.config + "\n" : "");
        if (c.env)
            setenv("ZQTIMEOUT", c.env, 1);
        else
            unsetenv("ZQTIMEOUT");
        ClientApi api;
        if (c.app >= 0)
            api.SetTimeout(c.app);
        EXPECT_EQ(api.GetTimeout(), c.expect);
        // A negative value withdraws the application's choice, and the lookup starts over. In the
        // row with 5, "12" and "30" the first answer is 5 and the one after this call is 12.
        api.SetTimeout(-1);
        EXPECT_EQ(api.GetTimeout(), c.config ? atoi(c.config) : c.env ? atoi(c.env) : 0);
    }
}

TEST_F(ClientSettings, TimeoutThatIsNoNumberOfSecondsFailsInit)
{
    // Nothing is connected to: the setting is refused first.
    setenv("ZQPORT", "rsh:/nonexistent/server", 1);
    // Units, a sign, a leading blank, an exponent, one above the limit and a number too big for an
    // integer type. A text above the limit is refused, unlike a number from SetTimeout, which is
    // cut down.
    for (const char *bad : {"30s", "-1", " 5", "1e3", "1000001", "99999999999999999999"})
    {
        SCOPED_TRACE(bad);
        setenv("ZQTIMEOUT", bad, 1);
        ClientApi api;
        // The getter has no way to report an error, so it answers 0 for a bad text. The complaint
        // comes from Init.
        EXPECT_EQ(api.GetTimeout(), 0);
        Error e;
        api.Init(&e);
        StrBuf text;
        e.Fmt(text);
        EXPECT_EQ(std::string(text.Text()),
                  std::string("Connect to server failed; check $ZQTIMEOUT.\nTimeout '") + bad +
                      "' is not a whole number of seconds from 0 to 1000000.");
    }
}

// A configuration file that is a FIFO fails Init at once, naming the
// setting, rather than waiting in the open for a writer that never comes.
TEST_F(ClientSettings, ConfigurationThatIsAFifoFailsInitNamingZqconfig)
{
    // The FIFO bears exactly the name that ZQCONFIG holds, in the directory where the search
    // starts, so it is the first thing the search finds.
    std::string fifo = dir + "/" + configName;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    made.push_back(fifo);
    ClientApi api;
    Error e;
    api.Init(&e);
    StrBuf text;
    e.Fmt(text);
    EXPECT_EQ(std::string(text.Text()), "Connect to server failed; check $ZQCONFIG.\n"
                                        "Configuration file " +
                                            fifo + " is not a regular file.");
}

// Every case ends in a failed Init, and the message tells how far it got: a refused set is named
// in the text, while an accepted one leads to the failure to run the server. The names are
// case-sensitive, so "UTF8" is refused where "utf8" is accepted.
TEST_F(ClientSettings, UnknownCharsetFailsInitNamingTheAcceptedOnes)
{
    // Must match the list in the error text word for word, order included. The end of the test
    // splits this same string to look up each name.
    const std::string accepted = "none, utf8, iso8859-1, utf16, shiftjis, eucjp, winansi, winoem";
    const std::string connectFailed = "Connect to server failed; check $ZQPORT.\n";
    struct
    {
        std::string charset;
        bool fromApp;
        std::string text; // empty: the set is accepted
    } cases[] = {
        {"utf-8", false, "Character set 'utf-8' is unknown; use one of: " + accepted + "."},
        {"UTF8", true, "Character set 'UTF8' is unknown; use one of: " + accepted + "."},
        {std::string(300, 'x'), false,
         "Character set '" + std::string(256, 'x') + "...' is unknown; use one of: " + accepted +
             "."},
        {"utf8", false, ""},
        {"none", true, ""},
        {"", false, ""},
    };

    // A port nothing listens on: an accepted set gets as far as connecting.
    setenv("ZQPORT", "rsh:/nonexistent/server", 1);
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.charset.substr(0, 20));
        // Cleared for each case, so that one that sets the character set through the application
        // does not also see the variable of the case before.
        unsetenv("ZQCHARSET");
        ClientApi api;
        if (c.fromApp)
            api.SetCharset(c.charset.c_str());
        else
            setenv("ZQCHARSET", c.charset.c_str(), 1);
        Error e;
        api.Init(&e);
        StrBuf text;
        e.Fmt(text);
        // The first line names the setting at fault, and ZQCHARSET only
        // when the set came from there.
        if (c.text.empty())
            EXPECT_EQ(std::string(text.Text()),
                      connectFailed + "can't run '/nonexistent/server': No such file or directory");
        else
            EXPECT_EQ(std::string(text.Text()),
                      (c.fromApp ? "Connect to server failed.\n"
                                 : "Connect to server failed; check $ZQCHARSET.\n") +
                          c.text);
    }

    // Every name the error offers is one the converters know, each its own.
    std::set<int> codes;
    // The added separator lets the loop treat the last name like the others, since each one then
    // ends at a ", ".
    std::string names = accepted + ", ";
    // The first pass finds the comma at 4, takes "none" and goes on at 6, just past the two
    // separator characters. The loop ends when no separator is left.
    for (size_t at = 0, comma; (comma = names.find(", ", at)) != std::string::npos; at = comma + 2)
        codes.insert(CharSetCvt::Lookup(names.substr(at, comma - at).c_str()));
    // A set drops duplicates, so eight entries mean that eight names gave eight different codes.
    EXPECT_EQ(codes.size(), 8u);
    EXPECT_EQ(codes.count(CharSetCvt::CS_NOTFOUND), 0u);
}

// A long value in the configuration file stays one setting: its tail never
// names another server.
TEST_F(ClientSettings, LongConfigurationLineIsOneSetting)
{
    // "ZQUSER=" takes 7 characters and the u's another 4089, so "ZQPORT=host:9" begins at offset
    // 4096 of the line. A reader that cut lines at that size would take the tail for a setting of
    // its own.
    const std::string user = std::string(4096 - strlen("ZQUSER="), 'u') + "ZQPORT=host:9";
    WriteConfig("ZQUSER=" + user + "\n");
    ClientApi api;
    EXPECT_EQ(Str(api.GetPort()), "localhost:1666");
    // EXPECT_TRUE on the comparison keeps two texts of 4 KB out of the output when it fails.
    EXPECT_TRUE(Str(api.GetUser()) == user);
}

// SetUp has removed the ZQ variables and no configuration file is written, so each getter has to
// fall back: port and system to constants, user to USER, directory to PWD, host and workspace to
// the machine's name, and the rest to empty text.
TEST_F(ClientSettings, FallbacksWhenNothingIsSet)
{
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname has to
    // cut it.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::string host = name;

    ClientApi api;
    EXPECT_EQ(Str(api.GetPort()), "localhost:1666");
    EXPECT_EQ(Str(api.GetUser()), "tester");
    EXPECT_EQ(Str(api.GetHost()), host);
    // For a name without a dot, find returns npos and substr keeps the whole name.
    EXPECT_EQ(Str(api.GetClient()), host.substr(0, host.find('.')));
    EXPECT_EQ(Str(api.GetCwd()), dir);
    EXPECT_EQ(Str(api.GetOs()), "UNIX");
    EXPECT_EQ(Str(api.GetPassword()), "");
    EXPECT_EQ(Str(api.GetCharset()), "");
    EXPECT_EQ(Str(api.GetLanguage()), "");

    // A null text empties a setting, which then resolves again.
    api.SetPort("elsewhere:2");
    api.SetPort((const char *)nullptr);
    EXPECT_EQ(Str(api.GetPort()), "localhost:1666");
}

// Each blank becomes one underscore, so "a b  c" gives "a_b__c" with two in a row. The rule holds
// for the application's text, the variable and the login name alike. A lone blank becomes "_" and
// counts as a name; only an empty login name leads to "nouser".
TEST_F(ClientSettings, UserNamesNeverCarryBlanks)
{
    struct Case
    {
        const char *app, *zquser, *login, *expect;
    } cases[] = {
        {"a b  c", nullptr, "tester", "a_b__c"},
        {nullptr, "x y", "tester", "x_y"},
        {nullptr, nullptr, "u v", "u_v"},
        {nullptr, nullptr, "", "nouser"}, // a login name the host gives as empty
        {" ", nullptr, "tester", "_"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.expect);
        if (c.zquser)
            setenv("ZQUSER", c.zquser, 1);
        else
            unsetenv("ZQUSER");
        setenv("USER", c.login, 1);

        ClientApi api;
        if (c.app)
            api.SetUser(c.app);
        EXPECT_EQ(Str(api.GetUser()), c.expect);
        // Asked a second time on purpose: the answer must not change between calls.
        EXPECT_EQ(Str(api.GetUser()), c.expect);
    }
}

// The host name is cut at its first dot, so "alpha.example.com" gives "alpha". A host set by the
// application comes before ZQHOST, and an explicit ZQCLIENT is used as it stands.
TEST_F(ClientSettings, WorkspaceDefaultsToTheHostWithoutItsDomain)
{
    struct Case
    {
        const char *zqhost, *appHost, *zqclient, *expect;
    } cases[] = {
        {"alpha.example.com", nullptr, nullptr, "alpha"},
        {"beta", nullptr, nullptr, "beta"},
        {"a.b.c", "gamma.example.com", nullptr, "gamma"},
        {".hidden", nullptr, nullptr, ".hidden"}, // nothing before the dot
        {"alpha.example.com", nullptr, "ws", "ws"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.expect);
        setenv("ZQHOST", c.zqhost, 1);
        if (c.zqclient)
            setenv("ZQCLIENT", c.zqclient, 1);
        else
            unsetenv("ZQCLIENT");

        ClientApi api;
        if (c.appHost)
            api.SetHost(c.appHost);
        EXPECT_EQ(Str(api.GetClient()), c.expect);
    }
}

// An empty text counts as not set, so the getter goes back to the environment instead of returning
// nothing. The end of the test sets the value through the StrPtr overload.
TEST_F(ClientSettings, EmptiedClientIsLookedUpAgain)
{
    setenv("ZQCLIENT", "from-env", 1);
    ClientApi api;
    api.SetClient("mine");
    EXPECT_EQ(Str(api.GetClient()), "mine");
    api.SetClient("");
    EXPECT_EQ(Str(api.GetClient()), "from-env");

    StrRef other("other");
    api.SetClient(&other);
    EXPECT_EQ(Str(api.GetClient()), "other");
}

TEST_F(ClientSettings, DefineWarnsOnUnixAndReplacesTheSetting)
{
    struct Define
    {
        void (ClientApi::*define)(const char *, Error *);
        const StrPtr &(ClientApi::*get)() const;
    } defines[] = {
        {&ClientApi::DefineCharset, &ClientApi::GetCharset},
        {&ClientApi::DefineClient, &ClientApi::GetClient},
        {&ClientApi::DefineHost, &ClientApi::GetHost},
        {&ClientApi::DefineLanguage, &ClientApi::GetLanguage},
        {&ClientApi::DefinePassword, &ClientApi::GetPassword},
        {&ClientApi::DefinePort, &ClientApi::GetPort},
        {&ClientApi::DefineUser, &ClientApi::GetUser},
    };
    for (const Define &d : defines)
    {
        ClientApi api;
        Error e;
        (api.*d.define)("defined", &e);
        EXPECT_TRUE(e.IsWarning());
        ASSERT_NE(e.GetId(0), nullptr);
        EXPECT_EQ(e.GetId(0)->code, MsgSupp::NoUnixReg.code);
        EXPECT_EQ(Str((api.*d.get)()), "defined");
    }
}

TEST_F(ClientSettings, ConfigurationSearchStartsAtTheWorkingDirectory)
{
    std::string a = Subdir("a");
    std::string b = Subdir("b");
    std::string deep = Subdir("a/deep");
    WriteConfig("ZQCLIENT=from-a\n", a);
    WriteConfig("ZQCLIENT=from-b\n", b);

    struct Case
    {
        std::string start;
        std::string cwd;
        bool asStrPtr; // SetCwd(const StrPtr *) rather than SetCwd(const char *)
        const char *expect;
    } cases[] = {
        {a, "", false, "from-a"},
        {deep, "", false, "from-a"}, // found in the nearest parent
        {a, b, true, "from-b"},
        {a, b, false, "from-b"},   // both forms are one setter
        {b, a, false, "from-a"},
        {dir, "", false, nullptr}, // no file: the host's name decides
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.start + " -> " + c.cwd);
        setenv("PWD", c.start.c_str(), 1);
        setenv("ZQHOST", "hostname", 1);
        ClientApi api;
        if (!c.cwd.empty() && c.asStrPtr)
        {
            StrRef cwd(c.cwd.c_str());
            api.SetCwd(&cwd);
        }
        else if (!c.cwd.empty())
            api.SetCwd(c.cwd.c_str());

        EXPECT_EQ(Str(api.GetCwd()), c.cwd.empty() ? c.start : c.cwd);
        EXPECT_EQ(Str(api.GetClient()), c.expect ? c.expect : "hostname");
    }
}
