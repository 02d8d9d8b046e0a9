// UserTable: the users that zqd asks for a password, each with the digest
// that a correct answer to the password challenge is computed from.
//
// The users file holds one user per line: the name, blanks, the digest.
// Blank lines and lines whose first non-blank character is '#' are ignored.
// The digest is what a client derives from its password before answering:
// the 32 upper-case hexadecimal digits of the MD5 of the password, or the
// password itself when it is exactly 32 characters long. The file gives the
// 32 digits in either case and holds nothing else there, so it never holds a
// password in the clear (`zqd --digest` prints the digest of a password read
// from standard input). Digests are kept in upper case, the client's form.
//
// A user the file does not name is not challenged.
#pragma once

#include <string>
#include <unordered_map>

class Error;
class StrBuf;
class StrPtr;

class UserTable
{
public:
    // Replaces the table by the users of the file at `path`. 0, with `e`
    // set, when the file cannot be read or a line does not parse.
    int Load(const char *path, Error *e);

    // The digest for `user`, or null when the user has no password.
    const std::string *Digest(const std::string &user) const;

    // The digest a client derives from `password`.
    static void DigestOf(const StrPtr &password, StrBuf &digest);

    // The answer a client holding `digest` gives to the challenge `token`.
    static void Answer(const std::string &token, const std::string &digest, StrBuf &answer);

private:
    std::unordered_map<std::string, std::string> digests;
};
