// Enviro: settings from configuration files and the process environment,
// cached per object.

#include "stdhdrs.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "enviro.h"
#include "error.h"
#include "fileopen.h"
#include "filesys.h"
#include "msgsupp.h"
#include "pathsys.h"
#include "threadsafety.h"

const char *const envVars[] = {
    "ZQCHARSET", "ZQCLIENT",    "ZQCONFIG",    "ZQDEBUG",       "ZQDIFF",
    "ZQEDITOR",  "ZQFTPCHANGE", "ZQFTPDEBUG",  "ZQFTPLOG",      "ZQFTPOPTIONS",
    "ZQFTPPORT", "ZQFTPPREFIX", "ZQFTPSYSLOG", "ZQFTPTEMPLATE", "ZQHOST",
    "ZQJOURNAL", "ZQLANGUAGE",  "ZQLOG",       "ZQMERGE",       "ZQPAGER",
    "ZQPASSWD",  "ZQPORT",      "ZQROOT",      "ZQTIMEOUT",     "ZQTLSCA",
    "ZQUSER",    nullptr,
};

Enviro enviro;

// The setting whose value Print and List never show.
static const char PasswordVar[] = "ZQPASSWD";
static const char PasswordMask[] = "********";

// The settings of one configuration file as read: each name with the value
// of its last line. Shared, never changed, by every Enviro that reads the
// file while it keeps its identity.
struct EnviroFile
{
    std::unordered_map<std::string, std::string> values;
};

namespace
{

// The longest line of a configuration file that is kept. Values are names,
// addresses and passwords, far shorter; a longer line keeps this much of its
// value and the rest of it is skipped, so that a file of one endless line
// costs bounded memory and no part of a line is ever read as a setting.
const size_t ConfigLineMax = 1 << 20;

// The most bytes read from a configuration file. Real files hold a few
// settings; the bound keeps a file that grows without end (a log named by
// mistake) from holding the reader for ever. A longer file is refused.
const long long ConfigFileMax = 64LL << 20;

// What tells a file from its former self without reading it.
struct FileIdentity
{
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;

    bool operator==(const FileIdentity &o) const
    {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

bool Identify(int fd, FileIdentity *id)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    *id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

// The configuration files this process has read, by path. Connections may
// be made on several threads, hence the lock.
class ConfigCache
{
public:
    std::shared_ptr<const EnviroFile> Find(const std::string &path, const FileIdentity &id)
    {
        MutexLock hold(lock);
        auto found = files.find(path);
        if (found == files.end() || !(found->second.id == id))
            return nullptr;
        return found->second.file;
    }

    void Store(const std::string &path, const FileIdentity &id,
               std::shared_ptr<const EnviroFile> file)
    {
        MutexLock hold(lock);
        files[path] = {id, std::move(file)};
    }

    std::atomic<int> reads{0};

private:
    struct Entry
    {
        FileIdentity id;
        std::shared_ptr<const EnviroFile> file;
    };
    Mutex lock;
    std::unordered_map<std::string, Entry> files GUARDED_BY(lock);
};

// Never destroyed: Enviros of static objects may still read files at exit.
ConfigCache &Cache()
{
    static ConfigCache *cache = new ConfigCache;
    return *cache;
}

void AddSetting(const std::string &line, EnviroFile *file)
{
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return;
    file->values[line.substr(0, eq)] = line.substr(eq + 1);
}

// How reading a configuration file ended.
enum ReadEnd
{
    READ_WHOLE,
    READ_FAILED,
    READ_TOO_BIG
};

// Reads the settings of an open configuration file, a line at a time
// however the reads cut it. After a read failure or past ConfigFileMax
// bytes the settings of the lines read whole before it are kept, the line
// it cut short is not.
ReadEnd ReadSettings(int fd, EnviroFile *file)
{
    char block[FileBufferSize];
    std::string line;
    long long total = 0;
    for (;;)
    {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return READ_FAILED;
        if (n == 0)
            break;
        total += n;
        if (total > ConfigFileMax)
            return READ_TOO_BIG;
        const char *p = block;
        const char *end = block + n;
        while (p < end)
        {
            const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
            const char *stop = nl ? nl : end;
            size_t take = std::min(static_cast<size_t>(stop - p), ConfigLineMax - line.size());
            line.append(p, take);
            if (!nl)
                break;
            AddSetting(line, file);
            line.clear();
            p = nl + 1;
        }
    }
    // The last line may lack its newline.
    AddSetting(line, file);
    return READ_WHOLE;
}

// The settings of the configuration file open on `fd` as `path`: those read
// before if the file is the same, else read now. A file that changed while
// it was read is not kept, so that the next Config reads it again. Null,
// with `e` set, for a file beyond ConfigFileMax.
std::shared_ptr<const EnviroFile> LoadConfig(int fd, const std::string &path, Error *e)
{
    FileIdentity before{};
    bool known = Identify(fd, &before);
    if (known)
    {
        if (std::shared_ptr<const EnviroFile> cached = Cache().Find(path, before))
            return cached;
    }

    // A file changed in the second its reading starts in might change again
    // within that second, to the same size and, where the file system counts
    // time in whole seconds, to the same times: it is not kept until it is
    // read at a later second than its last change. A change made after that
    // always shows in its change time.
    time_t readAt = time(nullptr);
    auto file = std::make_shared<EnviroFile>();
    ++Cache().reads;
    ReadEnd end = ReadSettings(fd, file.get());
    if (end == READ_TOO_BIG)
    {
        e->Set(MsgSupp::ConfigTooBig) << path.c_str() << StrNum((int)(ConfigFileMax >> 20));
        return nullptr;
    }
    // A read that failed keeps what it read whole, without caching it.
    FileIdentity after{};
    if (end == READ_WHOLE && known && before.changed.tv_sec < readAt && Identify(fd, &after) &&
        after == before)
        Cache().Store(path, before, file);
    return file;
}

// Says once per process, on standard error, that the file at `path` is
// skipped: the search runs for every connection, and a program that makes
// thousands of them would otherwise repeat it thousands of times.
void WarnSkipped(const char *path)
{
    static Mutex lock;
    static std::set<std::string> warned GUARDED_BY(lock);
    {
        MutexLock hold(lock);
        if (!warned.insert(path).second)
            return;
    }
    Error warning;
    warning.Set(MsgSupp::ConfigSkipped) << path;
    StrBuf text;
    warning.Fmt(text, EF_NEWLINE);
    fputs(text.Text(), stderr);
}

// Opens the configuration file `path` for reading (FileOpenChecked: a FIFO
// or a device is refused, not waited on). A file the search found, rather
// than one named by a full path, must also belong to the user or to root
// and be written by no one else: anyone may leave a file in a shared
// directory above the working directory, and its settings choose the
// command an "rsh:" address runs. -1 when there is no file to use there
// (the search goes on upwards), -2 with `e` set for one refused.
int OpenConfig(const char *path, bool searched, Error *e)
{
    Error why;
    int fd = FileOpenChecked(path, O_RDONLY, 0, searched ? FOR_TRUSTED : FOR_REGULAR, &why,
                             &MsgSupp::ConfigNotFile);
    if (fd == -3)
    {
        WarnSkipped(path);
        return -1;
    }
    if (fd == -2)
        *e = why;
    return fd;
}

} // namespace

int EnviroConfigReads()
{
    return Cache().reads;
}

EnviroTable::EnviroTable() {}

EnviroTable::~EnviroTable()
{
    for (int i = 0; i < Count(); i++)
        delete static_cast<EnviroItem *>(Get(i));
}

EnviroItem *EnviroTable::GetItem(const StrRef &var)
{
    auto found = index.find(std::string(var.Text(), var.Length()));
    return found == index.end() ? nullptr : found->second;
}

EnviroItem *EnviroTable::PutItem(const StrRef &var)
{
    std::string key(var.Text(), var.Length());
    auto found = index.find(key);
    if (found != index.end())
        return found->second;
    EnviroItem *item = new EnviroItem;
    item->var.Set(var);
    item->value.Set("");
    item->type = EIT_NEW;
    *New() = item;
    index.emplace(std::move(key), item);
    return item;
}

void EnviroTable::AddConfig(std::shared_ptr<const EnviroFile> file)
{
    auto take = [](EnviroItem *item, const std::string &value) {
        item->value.Set(value.data(), static_cast<int>(value.size()));
        item->type = EIT_CONFIG;
    };
    // Whichever of the two is smaller is walked.
    if (file->values.size() < index.size())
    {
        for (const auto &v : file->values)
        {
            auto found = index.find(v.first);
            if (found != index.end())
                take(found->second, v.second);
        }
    }
    else
    {
        for (const auto &i : index)
        {
            auto found = file->values.find(i.first);
            if (found != file->values.end())
                take(i.second, found->second);
        }
    }

    // Read again, a file becomes the newest without being held twice.
    configs.erase(std::remove(configs.begin(), configs.end(), file), configs.end());
    configs.push_back(std::move(file));
}

const std::string *EnviroTable::ConfigValue(const std::string &var) const
{
    for (auto c = configs.rbegin(); c != configs.rend(); ++c)
    {
        auto found = (*c)->values.find(var);
        if (found != (*c)->values.end())
            return &found->second;
    }
    return nullptr;
}

Enviro::Enviro() : table(nullptr) {}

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

    // A configuration read before the name was first asked for wins over
    // the environment, as if its settings had been put in the table then.
    if (const std::string *config = table->ConfigValue(std::string(var)))
    {
        item->value.Set(config->data(), static_cast<int>(config->size()));
        item->type = EIT_CONFIG;
    }
    else if (const char *value = getenv(var))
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

void Enviro::Forget()
{
    if (!table)
        return;
    for (int i = 0; i < table->Count(); i++)
    {
        EnviroItem *item = (EnviroItem *)table->Get(i);
        if (item->type == EIT_ENV || item->type == EIT_UNSET)
        {
            item->value.Set("");
            item->type = EIT_NEW;
        }
    }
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
    *dir = cwd;
    // A name with its full path is taken as given; any other is looked for
    // from the working directory up, where others may have put a file.
    bool searched = name.Text()[0] != '/';

    configError.reset();
    for (;;)
    {
        file->SetRootedLocal(dir.get(), name.Text());
        std::unique_ptr<Error> e(new Error);
        int fd = OpenConfig(file->Text(), searched, e.get());
        if (fd >= 0)
        {
            std::string path(file->Text(), file->Length());
            std::shared_ptr<const EnviroFile> read = LoadConfig(fd, path, e.get());
            close(fd);
            if (read)
                table->AddConfig(std::move(read));
        }
        // The nearest file is the configuration, even one that is refused.
        if (e->Test())
        {
            configError = std::move(e);
            break;
        }
        if (fd >= 0 || !dir->ToParent())
            break;
    }
}

const Error *Enviro::ConfigError() const
{
    return configError.get();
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
