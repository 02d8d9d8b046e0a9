/*
 * Sets up test state in constructors and undoes it in destructors. TempDir settles its path once,
 * and the file methods join names onto it; Write uses MkDirs for the parent directories before it
 * opens the file. ScopedEnv and ScopedCwd change the whole process, so objects that overlap on the
 * same state must be destroyed in reverse order.
 */
#include "tempdir.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    std::string pattern = std::string(base) + "/kstest.XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    // Resolves symbolic links, so the path matches what getcwd reports inside the directory; if
    // that fails, the unresolved path serves.
    char *real = realpath(pattern.c_str(), nullptr);
    path = real ? real : pattern;
    free(real);
}

static int RemoveOne(const char *p, const struct stat *, int, struct FTW *)
{
    // Tests make files read-only; the directory must still go.
    remove(p);
    // A nonzero value would end the nftw walk and leave the rest behind.
    return 0;
}

TempDir::~TempDir()
{
    // Depth first, not following links, so nothing outside is touched.
    nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::File(const std::string &name) const
{
    return path + "/" + name;
}

std::string TempDir::MkDirs(const std::string &name) const
{
    std::string full = File(name);
    // For "a/b" this makes path/a, then path/a/b; mkdir failing on a directory that exists does no
    // harm.
    for (size_t i = path.size() + 1; i <= full.size(); i++)
    {
        if (i == full.size() || full[i] == '/')
            mkdir(full.substr(0, i).c_str(), 0755);
    }
    return full;
}

std::string TempDir::Write(const std::string &name, const std::string &content, int mode) const
{
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        MkDirs(name.substr(0, slash));
    std::string full = File(name);
    // An earlier read-only file could refuse to be opened for writing, but it can still be
    // unlinked.
    unlink(full.c_str());
    std::ofstream out(full, std::ios::binary);
    out << content;
    out.close();
    // Done last and by chmod, so the umask takes no bits away and a read-only mode cannot block
    // the write.
    chmod(full.c_str(), (mode_t)mode);
    return full;
}

std::string TempDir::Read(const std::string &name) const
{
    std::ifstream in(name[0] == '/' ? name : File(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ScopedEnv::ScopedEnv(const char *n, const char *value) : name(n)
{
    const char *o = getenv(n);
    // Tells a variable set to the empty string from one not set.
    wasSet = o != nullptr;
    if (o)
        old = o;
    if (value)
        setenv(n, value, 1);
    else
        unsetenv(n);
}

ScopedEnv::~ScopedEnv()
{
    if (wasSet)
        setenv(name.c_str(), old.c_str(), 1);
    else
        unsetenv(name.c_str());
}

ScopedCwd::ScopedCwd(const std::string &dir)
{
    // A descriptor still leads back if the old directory is renamed meanwhile.
    oldFd = open(".", O_RDONLY | O_DIRECTORY);
    ok = chdir(dir.c_str()) == 0;
}

ScopedCwd::~ScopedCwd()
{
    if (oldFd >= 0)
    {
        if (fchdir(oldFd) != 0)
            perror("fchdir");
        close(oldFd);
    }
}

void AllowInterrupts()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

std::vector<std::string> TempDir::List() const
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d)
        return names;
    while (struct dirent *entry = readdir(d))
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
            names.push_back(entry->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}
