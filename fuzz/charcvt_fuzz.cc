// Every character-set converter, in both directions, on text from the
// input. The first byte chooses the converter (one of the seven sets with
// UTF-8, either way), the second the size of the output area of a piecewise
// conversion; the rest is the text. Each converter is driven the three ways
// the kit drives one (Cvt piece by piece, FastCvt, CvtBuffer), and what it
// produced is converted back.

#include "stdhdrs.h"

#include <memory>
#include <string>

#include "charcvt.h"
#include "fuzzkit.h"

static const CharSetCvt::CharSet otherSets[] = {
    CharSetCvt::CS_ISO8859_1, CharSetCvt::CS_UTF16,   CharSetCvt::CS_SHIFTJIS,
    CharSetCvt::CS_EUCJP,     CharSetCvt::CS_WINANSI, CharSetCvt::CS_WINOEM,
    CharSetCvt::CS_UTF8, // the identity
};
static const int setCount = sizeof otherSets / sizeof otherSets[0];

// Converts all of `text` through an output area of `room` bytes at a time,
// as a file is converted through its buffer. Stops at an error, or where
// the area is too small for the next character.
static std::string Piecewise(CharSetCvt *cvt, const std::string &text, int room)
{
    std::string out;
    std::unique_ptr<char[]> area(new char[room]);
    const char *src = text.data();
    const char *end = src + text.size();
    cvt->ResetErr();
    while (src < end)
    {
        const char *before = src;
        char *dst = area.get();
        cvt->Cvt(&src, end, &dst, area.get() + room);
        if (src < before || src > end || dst < area.get() || dst > area.get() + room)
            abort();
        out.append(area.get(), dst - area.get());
        if (cvt->LastErr() || (src == before && dst == area.get()))
            break;
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    int choice = in.Byte();
    int room = 1 + in.Byte() % 64;
    std::string text = in.Rest();

    CharSetCvt::CharSet other = otherSets[(choice >> 1) % setCount];
    bool toUtf8 = choice & 1;
    std::unique_ptr<CharSetCvt> cvt(toUtf8 ? CharSetCvt::FindCvt(other, CharSetCvt::CS_UTF8)
                                           : CharSetCvt::FindCvt(CharSetCvt::CS_UTF8, other));
    if (!cvt)
        abort();

    std::string pieces = Piecewise(cvt.get(), text, room);

    int length = -1;
    char *fast = cvt->FastCvt(text.data(), (int)text.size(), &length);
    std::string whole;
    if (fast)
    {
        if (length < 0 || fast[length] != '\0' || fast[length + 1] != '\0')
            abort();
        whole.assign(fast, length);
    }
    // The buffer is reused: a second conversion gives the same text.
    if (fast && (!(fast = cvt->FastCvt(text.data(), (int)text.size(), &length)) ||
                 whole != std::string(fast, length)))
        abort();

    int bufLength = -1;
    char *buffer = cvt->CvtBuffer(text.data(), (int)text.size(), &bufLength);
    if (buffer)
    {
        if (bufLength < 0 || buffer[bufLength] != '\0' || buffer[bufLength + 1] != '\0')
            abort();
        delete[] buffer;
    }

    std::unique_ptr<CharSetCvt> back(cvt->ReverseCvt());
    std::unique_ptr<CharSetCvt> clone(cvt->Clone());
    if (!back || !clone)
        abort();
    Piecewise(back.get(), pieces, room);
    if (fast)
        back->FastCvt(whole.data(), (int)whole.size(), &length);
    Piecewise(clone.get(), text, room);
    return 0;
}
