// StrOps: static operations on counted text. Splitting into words and lines
// in place, byte dumps for traces, case changes, indentation, substitution,
// %name% expansion from a dictionary (Expand2 also understands optional
// [text%name%text|alternative] groups and formats every message of the kit),
// hexadecimal conversion, and the packing and unpacking of integers and
// strings that the marshalled error formats are made of.
//
// Character classes are those of the "C" locale; bytes 0x80-0xFF belong to
// none of them. No operation reports an error. Unpacking consumes from the
// front of a StrRef and never reads past its end: short data gives 0 for the
// integers and clipped lengths for the rest.
#pragma once

#include "export.h"
#include "strbuf.h"

class StrDict;

class KESTRANA_API StrOps
{
public:
    StrOps() = delete;

    // Split the NUL-terminated text of buf in place; vec receives at most
    // max pointers into buf, each a NUL-terminated word or line.
    static int Words(StrBuf &buf, char **vec, int max);
    static int Lines(StrBuf &buf, char **vec, int max);

    // The bytes as trace text (Debug::Write), unprintable ones as <xx>,
    // then a newline.
    static void Dump(const StrPtr &s);

    static void Lower(StrBuf &buf);
    static void Caps(StrBuf &buf);
    static void Indent(StrBuf &out, const StrPtr &text);
    static void Sub(StrPtr &text, char from, char to);
    static void Replace(StrBuf &out, const StrPtr &text, const StrPtr &search,
                        const StrPtr &replacement);

    // Append format to out with each %name% filled from dict and "%%" as
    // "%". Names longer than MaxVarName - 1 bytes are cut before the lookup.
    static void Expand(StrBuf &out, const StrPtr &format, StrDict &dict);
    static void Expand2(StrBuf &out, const StrPtr &format, StrDict &dict);

    // Two upper-case hexadecimal digits per byte, and the reverse.
    static void OtoX(const unsigned char *octets, int count, StrBuf &out);
    static void XtoO(char *hex, unsigned char *octets, int count);

    static void PackInt(StrBuf &out, int v);
    static void PackIntA(StrBuf &out, int v);
    static void PackChar(StrBuf &out, const char *chars, int length);
    static void PackOctet(StrBuf &out, const unsigned char *octets, int length);
    static void PackString(StrBuf &out, const StrPtr &s);
    static void PackStringA(StrBuf &out, const StrPtr &s);

    static int UnpackInt(StrRef &in);
    static int UnpackIntA(StrRef &in);
    static void UnpackChar(StrRef &in, char *out, int length);
    static void UnpackOctet(StrRef &in, unsigned char *out, int length);
    static void UnpackString(StrRef &in, StrBuf &out);
    static void UnpackStringA(StrRef &in, StrBuf &out);
    static void UnpackString(StrRef &in, StrRef &out);
    static void UnpackStringA(StrRef &in, StrRef &out);

    // The area a placeholder name is copied into, its NUL included.
    static const int MaxVarName = 64;
};
