// The helpers the fuzz targets share: a reader that takes a target's input
// apart, a scratch file for the entry points that only read files, and an
// in-memory transport for the ones that read a byte stream.
//
// Every target defines LLVMFuzzerTestOneInput, the entry point that clang's
// fuzzer calls with each input; replay.cc calls it with every file of the
// target's seed corpus, so that an ordinary build checks the corpus too. A
// target must not keep state from one input to the next (beyond caches that
// change no result), and must not print: the fuzzer runs it millions of times.
//
// FuzzInput never fails: asking for more than is left gives what is left,
// and a number asked for past the end is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "netendpoint.h"

class Error;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size)
        : p(reinterpret_cast<const char *>(data)), end(p + size)
    {
    }

    size_t Left() const { return end - p; }
    bool Empty() const { return p == end; }

    int Byte() { return p < end ? static_cast<unsigned char>(*p++) : 0; }

    // Two bytes, least significant first.
    int Short()
    {
        int lo = Byte();
        return lo | (Byte() << 8);
    }

    std::string Bytes(size_t n)
    {
        if (n > Left())
            n = Left();
        std::string s(p, n);
        p += n;
        return s;
    }

    std::string Rest() { return Bytes(Left()); }

private:
    const char *p;
    const char *end;
};

// A file in a directory of the process's own, made at the first use and
// removed with its contents when the process exits normally.
class FuzzScratch
{
public:
    // The directory, without a trailing '/'.
    static const std::string &Dir();

    // Replaces the file `name` of the directory with `bytes`; its full path.
    static std::string Write(const std::string &name, const std::string &bytes);
};

// A transport that delivers `input` to its reader in pieces of at most
// `piece` bytes (at least 1) and then reports end of stream; what is sent
// to it is counted and dropped.
class FuzzTransport : public NetTransport
{
public:
    FuzzTransport(std::string input, int piece);

    StrPtr *GetAddress(int) override { return &address; }
    StrPtr *GetPeerAddress(int) override { return &address; }
    void Send(char *buf, int len, Error *e) override;
    int Receive(char *buf, int len, Error *e) override;
    void Close() override {}

    long Sent() const { return sent; }

private:
    std::string input;
    size_t offset = 0;
    int piece;
    long sent = 0;
    StrBuf address;
};

// An endpoint whose one connection is a FuzzTransport over `input`.
class FuzzEndPoint : public NetEndPoint
{
public:
    FuzzEndPoint(std::string input, int piece) : input(std::move(input)), piece(piece) {}

    StrPtr *GetListenAddress(int) override { return &addr; }
    void Listen(Error *) override {}
    void ListenCheck(Error *) override {}
    void Unlisten() override {}
    NetTransport *Connect(Error *e) override;
    NetTransport *Accept(Error *e) override { return Connect(e); }
    int IsSingle() override { return 1; }

private:
    std::string input;
    int piece;
    bool used = false;
};

// The wire encodings, written here independently of the kit so that a
// target can build well-formed frames around what the input says.
std::string FuzzWireVar(const std::string &name, const std::string &value);
std::string FuzzWireFrame(const std::string &body);

// Formats `e` every way an application may: plain, indented with newlines,
// and untranslated. The text is dropped; what counts is that the formatting
// reads only what the error owns.
void FuzzFormatAll(const Error &e);
