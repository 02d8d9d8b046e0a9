/*
 * Loads password digests by user name and computes the answer expected to a password challenge.
 * Load stores each digest in upper case, so the string Digest returns can go to Answer unchanged.
 * The case matters because Answer hashes the digest's characters, not the bytes they stand for:
 * "a" and "A" give different answers.
 */
#include "stdhdrs.h"

#include "strbuf.h"
#include "error.h"
#include "md5.h"
#include "msgserver.h"
#include "textfile.h"
#include "users.h"

static bool IsDigest(const std::string &word)
{
    return (int)word.size() == MD5::DigestDigits &&
           word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Digests are kept in the form a client derives from a password, whatever
// case the file gives them in (a digest tool may well print lower case).
static std::string UpperCase(std::string word)
{
    for (char &c : word)
        c = (char)toupper((unsigned char)c);
    return word;
}

int UserTable::Load(const char *path, Error *e)
{
    // Cleared before reading, and again on a bad line, so a failed load leaves no users at all.
    // The caller must heed the 0, since a user missing from the table is not challenged.
    digests.clear();
    std::string text;
    if (!ReadTextFile(path, text, e))
        return 0;

    int lineNo = 0;
    for (size_t pos = 0; pos < text.size();)
    {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        lineNo++;

        // Split the line into blank-separated words.
        std::string words[3];
        int count = 0;
        for (size_t p = pos; p < end;)
        {
            while (p < end && IsBlankByte(text[p]))
                p++;
            size_t start = p;
            while (p < end && !IsBlankByte(text[p]))
                p++;
            // Words past the third are counted but not stored: "a b c d" gives a count of 4 and is
            // refused below without overrunning the array.
            if (p > start && count < 3)
                words[count] = text.substr(start, p - start);
            if (p > start)
                count++;
        }
        // On a last line without a newline, end is text.size(), so pos passes the end and the loop
        // stops.
        pos = end + 1;

        if (count == 0 || words[0][0] == '#')
            continue;
        const char *reason = nullptr;
        if (count != 2)
            reason = "expected a user name and a password digest";
        else if (!IsDigest(words[1]))
            reason = "a password digest is 32 hexadecimal digits";
        else if (!digests.emplace(words[0], UpperCase(words[1])).second)
            reason = "the user is named twice";
        if (reason)
        {
            e->Set(MsgServer::BadLine) << path << lineNo << reason;
            digests.clear();
            return 0;
        }
    }
    return 1;
}

// The pointer refers into the table and is valid only until the next Load clears it.
const std::string *UserTable::Digest(const std::string &user) const
{
    auto it = digests.find(user);
    return it == digests.end() ? nullptr : &it->second;
}

void UserTable::DigestOf(const StrPtr &password, StrBuf &digest)
{
    // Copied as it stands, with no check for hexadecimal digits and no change of case.
    if (password.Length() == MD5::DigestDigits)
    {
        digest.Set(password);
        return;
    }
    MD5 md5;
    md5.Update(password);
    md5.Final(digest);
}

void UserTable::Answer(const std::string &token, const std::string &digest, StrBuf &answer)
{
    MD5 md5;
    // The token goes in before the digest; the reverse order would give another hash than the
    // client's.
    md5.Update(StrRef(token.data(), (int)token.size()));
    md5.Update(StrRef(digest.data(), (int)digest.size()));
    md5.Final(answer);
}
