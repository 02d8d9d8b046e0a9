// Writes the TLS tests' certificates (tlscerts.h) into the directory given
// and prints the CA's and the server's files, one name=path per line, for
// the Python tests, which have no way of their own to make certificates.

#include <cstdio>

#include "tlscerts.h"

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: python_tlscerts DIR\n");
        return 2;
    }
    TlsCerts certs(argv[1]);
    printf("ca=%s\nserver=%s\nserverKey=%s\n", certs.ca.c_str(), certs.server.c_str(),
           certs.serverKey.c_str());
    return 0;
}
