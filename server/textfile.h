// Whole-file reading for the server's own files (workspaces, users).
//
// The files are edited by people and read whole, so their
// size is bounded before anything is allocated: a file above MaxTextFile
// bytes is refused, which also keeps every value small enough to travel in
// one RPC message.
#pragma once

#include <string>

class Error;

const long MaxTextFile = 256L * 1024 * 1024;

// Blanks of the server's text files: around values, between words, and the
// carriage return of a line that ends in CR LF.
inline bool IsBlankByte(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// Replaces `out` by the contents of the open descriptor `fd`, read from its
// start; `name` names the file in messages. 0, with `e` set, on failure,
// MsgServer::NotRegular for anything but a regular file.
int ReadTextFd(int fd, const char *name, std::string &out, Error *e);

// The same for the file at `path`, opened without waiting (a FIFO is
// refused, not waited on).
int ReadTextFile(const char *path, std::string &out, Error *e);

// An open descriptor, closed when it goes out of scope.
class ScopedFd
{
public:
    explicit ScopedFd(int fd = -1) : fd(fd) {}
    ~ScopedFd() { Reset(); }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;

    int Get() const { return fd; }
    void Reset(int to = -1);

private:
    int fd;
};
