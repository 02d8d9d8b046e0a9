#include "stdhdrs.h"

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "clientuserio.h"

// A test program started without standard input (or output) would hand
// descriptor 0 to the first socket or file it opens, and redirecting
// standard input would then pull that socket away. Hold the three standard
// descriptors open on the null device from the start.
static const bool standardDescriptorsOpen = []
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0)
        {
            int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd)
            {
                dup2(null, fd);
                close(null);
            }
        }
    return true;
}();

UiScratchDir::UiScratchDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/clientuser.XXXXXX";
    if (char *made = mkdtemp(&pattern[0]))
        path = made;
    else
        abort();
}

UiScratchDir::~UiScratchDir()
{
    if (DIR *dir = opendir(path.c_str()))
    {
        while (struct dirent *entry = readdir(dir))
        {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink(File(name).c_str());
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

CapturedStdio::CapturedStdio(int which) : which(which), saved{-1, -1, -1}, finished(false)
{
    path = dir.File("captured");
    fflush(stdout);
    fflush(stderr);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int n = 1; n <= 2; ++n)
        if (which & n)
        {
            saved[n] = dup(n);
            dup2(fd, n);
        }
    close(fd);
}

std::string CapturedStdio::Finish()
{
    if (finished)
        return std::string();
    finished = true;
    std::string text = Written();
    for (int n = 1; n <= 2; ++n)
        if (which & n)
        {
            dup2(saved[n], n);
            close(saved[n]);
        }
    unlink(path.c_str());
    return text;
}

std::string CapturedStdio::Written()
{
    fflush(stdout);
    fflush(stderr);
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb"))
    {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

CapturedStdio::~CapturedStdio()
{
    Finish();
}

FedStdin::FedStdin(const std::string &text)
{
    path = dir.File("stdin");
    if (FILE *f = fopen(path.c_str(), "wb"))
    {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Standard input may be closed (a CI run has none): then the file
    // itself lands on descriptor 0.
    saved = dup(0);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd > 0)
    {
        dup2(fd, 0);
        close(fd);
    }
    clearerr(stdin);
}

FedStdin::~FedStdin()
{
    // Drop what the C library read ahead from the file before the
    // descriptor changes under it.
    fflush(stdin);
    if (saved >= 0)
    {
        dup2(saved, 0);
        close(saved);
    }
    else
    {
        close(0);
    }
    clearerr(stdin);
    unlink(path.c_str());
}
