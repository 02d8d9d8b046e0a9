// Test fixtures for code that touches the file system and the environment.
//
// TempDir makes a fresh directory with mkdtemp (under $TMPDIR, else /tmp) and
// removes it with everything inside when it goes, so tests never write into
// the user's home or the working directory. ScopedEnv sets or unsets one
// environment variable and puts the old state back when it goes. ScopedCwd
// changes the working directory and returns to the old one.
// AllowInterrupts unblocks SIGINT in a child that tests interrupts.
#pragma once

#include <string>
#include <vector>

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The directory's absolute path, without a trailing "/".
    const std::string &Path() const { return path; }
    // Path() + "/" + name.
    std::string File(const std::string &name) const;

    // Writes `content` to the file `name` (relative to Path()), making the
    // directories above it; `mode` as for chmod. Returns the full path.
    std::string Write(const std::string &name, const std::string &content, int mode = 0644) const;
    // The whole content of the file `name`; empty if it cannot be read.
    std::string Read(const std::string &name) const;
    // Makes the directory `name` and those above it. Returns the full path.
    std::string MkDirs(const std::string &name) const;
    // The names in the directory, sorted.
    std::vector<std::string> List() const;

private:
    std::string path;
};

class ScopedEnv
{
public:
    // Sets `name` to `value`, or unsets it when `value` is null.
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name;
    std::string old;
    bool wasSet;
};

// For a forked child that is to be interrupted: SIGINT may arrive blocked
// from whatever started the tests, which would hold a raised one back.
void AllowInterrupts();

class ScopedCwd
{
public:
    explicit ScopedCwd(const std::string &dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

    bool Ok() const { return ok; }

private:
    int oldFd;
    bool ok;
};
