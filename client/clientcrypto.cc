// The password challenge. The server never receives the password: it sends
// a token, and the client answers with the MD5 of the token followed by the
// MD5 of the password, both as upper-case hexadecimal text.

#include "stdhdrs.h"

#include "strbuf.h"
#include "strdict.h"
#include "error.h"
#include "zqtags.h"
#include "client.h"
#include "md5.h"
#include "clientservice.h"
#include "charcvt.h"
#include "transdict.h"

// Under translation the password is hashed in the server's character set.
// Without translation (`translated` is the connection itself) the text is
// hashed as it is; a failed conversion also leaves it as it is.
static void PasswordToServer(Client *client, StrBuf &password)
{
    if (client->translated == client)
        return;
    CharSetCvt *cvt = static_cast<TransDict *>(client->translated)->ToCvt();
    int len = 0;
    if (char *converted = cvt->FastCvt(password.Text(), password.Length(), &len))
        password.Set(converted, len);
}

void clientCrypto(Client *client, Error *e)
{
    StrPtr *confirm = client->GetVar(ZQTag::v_confirm, e);
    StrPtr *token = client->GetVar(ZQTag::v_token, e);
    if (!confirm || !token || e->Test())
        return;

    // No password: an empty answer, so that the server decides.
    StrBuf answer;
    const StrPtr &password = client->GetPassword();
    if (password.Length())
    {
        // A password of exactly a digest's length is taken to be the digest
        // of the password already.
        answer.Set(password);
        if (answer.Length() != MD5::DigestDigits)
        {
            PasswordToServer(client, answer);
            MD5 hashed;
            hashed.Update(answer);
            hashed.Final(answer);
        }
        MD5 response;
        response.Update(*token);
        response.Update(answer);
        response.Final(answer);
    }

    // Straight onto the connection: the digest is not text to translate.
    client->SetVar(ZQTag::v_token, answer);
    client->Invoke(confirm->Text());
}
