#include "stdhdrs.h"

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "clientuserio.h"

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
    fflush(stdout);
    fflush(stderr);
    for (int n = 1; n <= 2; ++n)
        if (which & n)
        {
            dup2(saved[n], n);
            close(saved[n]);
        }
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb"))
    {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    unlink(path.c_str());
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
    saved = dup(0);
    int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    clearerr(stdin);
}

FedStdin::~FedStdin()
{
    // Drop what the C library read ahead from the file before the
    // descriptor changes under it.
    fflush(stdin);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    unlink(path.c_str());
}
