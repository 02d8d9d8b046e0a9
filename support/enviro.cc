// Enviro: settings from configuration files and the process environment,
// cached per object.

#include "stdhdrs.h"

#include <memory>

#include "enviro.h"
#include "error.h"
#include "filesys.h"
#include "msgsupp.h"
#include "pathsys.h"

const char *const envVars[] = {
    "ZQCHARSET", "ZQCLIENT",    "ZQCONFIG",    "ZQDEBUG",       "ZQDIFF",
    "ZQEDITOR",  "ZQFTPCHANGE", "ZQFTPDEBUG",  "ZQFTPLOG",      "ZQFTPOPTIONS",
    "ZQFTPPORT", "ZQFTPPREFIX", "ZQFTPSYSLOG", "ZQFTPTEMPLATE", "ZQHOST",
    "ZQJOURNAL", "ZQLANGUAGE",  "ZQLOG",       "ZQMERGE",       "ZQPAGER",
    "ZQPASSWD",  "ZQPORT",      "ZQROOT",      "ZQUSER",        nullptr,
};

Enviro enviro;

// The setting whose value Print and List never show.
static const char PasswordVar[] = "ZQPASSWD";
static const char PasswordMask[] = "********";

EnviroTable::~EnviroTable()
{
    for (int i = 0; i < Count(); i++)
        delete static_cast<EnviroItem *>(Get(i));
}

EnviroItem *EnviroTable::GetItem(const StrRef &var)
{
    for (int i = 0; i < Count(); i++)
    {
        EnviroItem *item = static_cast<EnviroItem *>(Get(i));
        if (item->var == var)
            return item;
    }
    return nullptr;
}

EnviroItem *EnviroTable::PutItem(const StrRef &var)
{
    if (EnviroItem *item = GetItem(var))
        return item;
    EnviroItem *item = new EnviroItem;
    item->var.Set(var);
    item->value.Set("");
    item->type = EIT_NEW;
    *New() = item;
    return item;
}

Enviro::~Enviro()
{
    delete table;
}

EnviroItem *Enviro::GetItem(const char *var)
{
    if (!table)
        table = new EnviroTable;
    EnviroItem *item = table->PutItem(StrRef(var));
    if (item->type != EIT_NEW)
        return item;

    if (const char *value = getenv(var))
    {
        item->value.Set(value);
        item->type = EIT_ENV;
    }
    else
    {
        item->type = EIT_UNSET;
    }
    return item;
}

char *Enviro::Get(const char *var)
{
    EnviroItem *item = GetItem(var);
    return item->value.Length() ? item->value.Text() : nullptr;
}

void Enviro::Set(const char *, const char *, Error *e)
{
    e->Set(MsgSupp::NoUnixReg);
}

void Enviro::Update(const char *var, const char *value)
{
    EnviroItem *item = GetItem(var);
    item->value.Set(value ? value : "");
    item->type = EIT_UPDATE;
}

int Enviro::GetType(const char *var)
{
    return GetItem(var)->type;
}

void Enviro::Print(const char *var)
{
    // Indexed by EnviroItemType; null where nothing is printed. 5 to 7 are
    // the persistent stores of other platforms.
    static const char *const suffixes[] = {
        nullptr, nullptr, nullptr, "", " (config)", " (set -S)", " (set)", " (set -s)",
    };
    EnviroItem *item = GetItem(var);
    if (item->type < 0 || item->type > 7 || !suffixes[item->type])
        return;

    // The password is shown to be set, never what it is.
    const char *value = item->value.Text();
    if (!strcmp(var, PasswordVar) && item->value.Length())
        value = PasswordMask;
    printf("%s=%s%s\n", var, value, suffixes[item->type]);
}

void Enviro::List()
{
    for (const char *const *var = envVars; *var; var++)
        Print(*var);
}

void Enviro::Config(const StrPtr &cwd)
{
    const char *configName = Get("ZQCONFIG");
    if (!configName)
        return;
    // A copy: the file may define ZQCONFIG itself and so replace the text.
    StrBuf name;
    name.Set(configName);

    std::unique_ptr<PathSys> dir(PathSys::Create());
    std::unique_ptr<PathSys> file(PathSys::Create());
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    *dir = cwd;

    Error e;
    StrBuf line;
    StrBuf var;
    for (;;)
    {
        e.Clear();
        file->SetRootedLocal(dir.get(), name.Text());
        f->Set(*file);
        f->Open(FOM_READ, &e);
        if (!e.Test())
        {
            while (f->ReadLine(&line, &e))
            {
                const char *eq = (const char *)memchr(line.Text(), '=', line.Length());
                if (!eq)
                    continue;
                var.Set(line.Text(), (int)(eq - line.Text()));
                EnviroItem *item = table->PutItem(StrRef(var));
                item->value.Set(eq + 1, (int)(line.End() - eq - 1));
                item->type = EIT_CONFIG;
            }
            f->Close(&e);
            break;
        }
        if (!dir->ToParent())
            break;
    }
}

void Enviro::Save(const char *const *vars, Error *e)
{
    for (; *vars; vars++)
    {
        Set(*vars, Get(*vars), e);
        if (e->Test())
            return;
    }
}

bool Enviro::SavesPassword(const char *const *vars)
{
    for (; *vars; vars++)
    {
        EnviroItem *item = GetItem(*vars);
        if (!strcmp(*vars, PasswordVar) && item && item->value.Length())
            return true;
    }
    return false;
}

void Enviro::SaveConfig(const char *const *vars, Error *e, const StrPtr &cwd)
{
    const char *configName = Get("ZQCONFIG");
    if (!configName)
    {
        e->Set(MsgSupp::NoZQConfig);
        return;
    }

    std::unique_ptr<PathSys> file(PathSys::Create());
    file->SetRootedLocal(&cwd, configName);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(*file);
    // The password is saved in the clear, as the file format has it; the
    // file is then readable by its owner alone.
    f->Perms(SavesPassword(vars) ? FPM_RWO : FPM_RW);
    f->Open(FOM_WRITE, e);
    if (e->Test())
        return;

    StrBuf line;
    for (; *vars; vars++)
    {
        EnviroItem *item = GetItem(*vars);
        line.Set(*vars);
        line << "=" << item->value << "\n";
        f->Write(line, e);
        if (e->Test())
            break;
    }
    f->Close(e);
}
