// The little-endian 4-byte numbers of the RPC wire: frame lengths and value
// lengths.  Read and written byte by byte, so the host's byte order and the
// alignment of the bytes never matter.
#pragma once

inline void RpcPutLength(char *p, unsigned int v)
{
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    p[2] = static_cast<char>((v >> 16) & 0xff);
    p[3] = static_cast<char>((v >> 24) & 0xff);
}

inline unsigned int RpcGetLength(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<unsigned int>(u[3]) << 24);
}
