// The one-thread server of singlethreadpeer.h as a program, for the Python
// tests: it serves one run of a map-state tool (its listing connection and
// one inner connection), then tells what it saw.
//
//     python_singlethreadpeer [--compress] [--opening-ms N]
//
// Prints "listening ADDRESS" as soon as it listens; when the conversation is
// over, "updated CLIENT USER HOST" for each command it answered, in order,
// "dropped N", and "problem TEXT" for whatever went wrong on its side.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "singlethreadpeer.h"

int main(int argc, char **argv)
{
    SingleThreadOptions options;
    for (int i = 1; i < argc; i++)
    {
        if (!strcmp(argv[i], "--compress"))
            options.compress = true;
        else if (!strcmp(argv[i], "--opening-ms") && i + 1 < argc)
            options.openingMs = atoi(argv[++i]);
        else
        {
            fprintf(stderr, "usage: python_singlethreadpeer [--compress] [--opening-ms N]\n");
            return 2;
        }
    }
    SingleThreadPeer peer(options);
    peer.Start();
    printf("listening %s\n", peer.Address().c_str());
    fflush(stdout);
    peer.Join();
    for (const std::string &u : peer.updated)
        printf("updated %s\n", u.c_str());
    printf("dropped %d\n", peer.dropped);
    for (const std::string &p : peer.problems)
        printf("problem %s\n", p.c_str());
    return 0;
}
