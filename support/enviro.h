// Enviro: the value of a named setting of the kit (ZQPORT, ZQUSER, ...),
// from the nearest configuration file named by $ZQCONFIG or from the process
// environment.
//
// Every answer is cached per Enviro: the process environment is read at most
// once per name, and a value read from a configuration file wins over the
// environment whenever the file is read. `Update` wins over both until the
// next Config that defines the name. Text returned by Get belongs to the
// cache and stays valid until that setting is replaced or the Enviro dies.
//
// A configuration file is one setting per line, however long the line. Its
// settings are read once per process: every Enviro (each connection has
// one) shares what was read from a file for as long as the file keeps its
// identity -- device, inode, size, modification and change times. A file
// that changed in the second it was read in is read again by the next
// Config, as a change within the same second may not show in its times.
// Names are found by hashing, so a file of n settings costs time linear
// in n.
//
// Unix has no persistent store for settings: Set only reports that, and the
// one way to keep a value is SaveConfig, which rewrites the configuration
// file. Print and List never show the value of ZQPASSWD.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "export.h"
#include "strbuf.h"
#include "vararray.h"

class Error;
struct EnviroFile;

// Where a cached value came from.
enum EnviroItemType
{
    EIT_NEW = 0,    // created, not yet looked up
    EIT_UNSET = 1,  // the process environment has no such variable
    EIT_UPDATE = 2, // given by the program through Update
    EIT_ENV = 3,    // from the process environment
    EIT_CONFIG = 4  // from a configuration file
    // 5, 6 and 7 belong to a persistent store this platform lacks.
};

struct KESTRANA_API EnviroItem
{
    StrBuf var;   // the name, compared byte for byte
    StrBuf value; // empty if none
    int type;     // an EnviroItemType
};

// The cache: items in the order their names were first asked for, found
// through a hashed index; and the configuration files read, newest last,
// which give a name first asked for after Config its value.
class KESTRANA_API EnviroTable : public VarArray
{
public:
    EnviroTable();
    ~EnviroTable();

    // The first item named `var`, or null.
    EnviroItem *GetItem(const StrRef &var);
    // GetItem, or a new EIT_NEW item with an empty value.
    EnviroItem *PutItem(const StrRef &var);

    // Makes `file` the newest configuration read: the items it defines take
    // its values, and so will the names first asked for from now on.
    void AddConfig(std::shared_ptr<const EnviroFile> file);
    // The value of `var` in the newest configuration read that defines it.
    const std::string *ConfigValue(const std::string &var) const;

private:
    std::unordered_map<std::string, EnviroItem *> index;
    std::vector<std::shared_ptr<const EnviroFile>> configs;
};

// How many times this process has read a configuration file rather than
// reuse what it read before.
KESTRANA_API int EnviroConfigReads();

// The 24 names that List prints, in its order, then null.
extern KESTRANA_API const char *const envVars[];

class KESTRANA_API Enviro
{
public:
    Enviro();
    ~Enviro();
    Enviro(const Enviro &) = delete;
    Enviro &operator=(const Enviro &) = delete;

    // The value, or null when it is empty or set nowhere.
    char *Get(const char *var);
    // Records MsgSupp::NoUnixReg: there is nothing to store a value in.
    void Set(const char *var, const char *value, Error *e);
    void Update(const char *var, const char *value);
    int GetType(const char *var);

    // One line to standard output: "name=value", with " (config)" for a
    // value from a file; nothing for a name set nowhere.
    void Print(const char *var);
    void List();

    // Read the nearest configuration file from `cwd` upwards. The nearest
    // one found is the configuration even when it cannot be used: a file
    // that is not a regular file (a FIFO, a device), or one that cannot be
    // read whole within a bound, gives no settings and leaves ConfigError.
    // A file the search finds (a name without a full path) that belongs to
    // neither the user nor root, or that others may write, is skipped with
    // one warning on standard error per process, and the search goes on;
    // a full path is taken as given.
    void Config(const StrPtr &cwd);

    // Why the last Config could not use the file it found; null when it
    // used it, or found none.
    const Error *ConfigError() const;

    // Set for each name: stops at the first failure (so, here, at once).
    void Save(const char *const *vars, Error *e);
    // Rewrite the configuration file in `cwd` itself with just `vars`. A
    // file that gets the password is made readable by its owner alone.
    void SaveConfig(const char *const *vars, Error *e, const StrPtr &cwd);

    // Forgets what Get found in the process environment, and that a name
    // was set nowhere, so that the next Get looks again; what Update gave
    // and what a configuration file gave stay. For a connection that
    // resolves its settings again once the program may have changed its
    // environment.
    void Forget();

    void BeServer(const StrPtr *) {}
    void Reload() {}

private:
    EnviroItem *GetItem(const char *var);
    // True when `vars` names ZQPASSWD and it has a value.
    bool SavesPassword(const char *const *vars);

    EnviroTable *table;
    std::unique_ptr<Error> configError;
};

// The process-wide instance; nothing in the kit reads it.
extern KESTRANA_API Enviro enviro;
