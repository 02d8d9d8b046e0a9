// Standard input, output and error redirected for the tests of the default
// callbacks, which talk to the terminal through the C library.
//
// CapturedStdio sends descriptors 1 and/or 2 to one temporary file, so that
// a test sees what was written and in which order; FedStdin makes
// descriptor 0 read a given text. Both restore the descriptors (and discard
// what the C library had buffered) when finished or destroyed. The files
// live in a fresh directory under the system's temporary directory.
#pragma once

#include <string>

// A fresh directory under the system's temporary directory, removed with
// its plain files when the object goes.
class UiScratchDir
{
public:
    UiScratchDir();
    ~UiScratchDir();
    UiScratchDir(const UiScratchDir &) = delete;
    UiScratchDir &operator=(const UiScratchDir &) = delete;

    const std::string &Path() const { return path; }
    std::string File(const std::string &name) const { return path + "/" + name; }

private:
    std::string path;
};

class CapturedStdio
{
public:
    enum
    {
        OUT = 1,
        ERR = 2,
        BOTH = 3
    };

    explicit CapturedStdio(int which);
    ~CapturedStdio();
    CapturedStdio(const CapturedStdio &) = delete;
    CapturedStdio &operator=(const CapturedStdio &) = delete;

    // Flushes, restores the descriptors and returns everything written.
    std::string Finish();

    // Flushes and returns everything written so far; the descriptors stay
    // redirected.
    std::string Written();

private:
    UiScratchDir dir;
    int which;
    int saved[3];
    std::string path;
    bool finished;
};

class FedStdin
{
public:
    explicit FedStdin(const std::string &text);
    ~FedStdin();
    FedStdin(const FedStdin &) = delete;
    FedStdin &operator=(const FedStdin &) = delete;

private:
    UiScratchDir dir;
    int saved;
    std::string path;
};
