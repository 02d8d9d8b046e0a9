// The console; see console.h.

#include "stdhdrs.h"

#include <sys/ioctl.h>

#include "console.h"

// The status line is redrawn at most this often: often enough to look alive,
// rarely enough to cost nothing beside the work.
static const std::chrono::milliseconds RedrawInterval(250);

static const char *const SkipTexts[SkipReasons] = {
    "already set", "no MapState field", "no client name", "no owner", "connection lost",
};

Console::Console(const Options &o)
    : options(o), ordered(o.jobs > 1),
      statusOn(o.progress < 0 ? isatty(STDERR_FILENO) != 0 : o.progress != 0),
      outputIsTerminal(isatty(STDOUT_FILENO) != 0), started(std::chrono::steady_clock::now())
{
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
        width = size.ws_col;
}

void Console::Line(const StrBuf &line)
{
    std::lock_guard<std::mutex> hold(mutex);
    Write(std::string(line.Text(), line.Length()), std::string());
}

void Console::Emit(const std::string &out, const std::string &err)
{
    std::lock_guard<std::mutex> hold(mutex);
    if (!ordered || held.empty())
    {
        Write(out, err);
        return;
    }
    held.push_back(Held{true, out, err});
}

Console::Slot Console::Reserve()
{
    std::lock_guard<std::mutex> hold(mutex);
    held.emplace_back();
    return firstHeld + held.size() - 1;
}

void Console::Fill(Slot slot, const std::string &out, const std::string &err, int result)
{
    std::lock_guard<std::mutex> hold(mutex);
    Held &h = held[slot - firstHeld];
    h.done = true;
    h.out = out;
    h.err = err;
    WriteDone();
    if (result != NotRun)
    {
        (result ? failed : updated)++;
        Status();
    }
}

void Console::WriteDone()
{
    while (!held.empty() && held.front().done)
    {
        Write(held.front().out, held.front().err);
        held.pop_front();
        firstHeld++;
    }
}

// Errors come out after what was printed before them, as the kit's own
// callbacks arrange it; the status line makes way for either.
void Console::Write(const std::string &out, const std::string &err)
{
    if (!out.empty())
    {
        if (outputIsTerminal)
            ClearStatus();
        fwrite(out.data(), 1, out.size(), stdout);
    }
    if (!err.empty())
    {
        ClearStatus();
        fflush(stdout);
        fwrite(err.data(), 1, err.size(), stderr);
        fflush(stderr);
    }
}

void Console::CountListed()
{
    std::lock_guard<std::mutex> hold(mutex);
    listed++;
    Status();
}

void Console::CountSkipped(SkipReason why)
{
    std::lock_guard<std::mutex> hold(mutex);
    skipped[why]++;
    Status();
}

void Console::CountDone(bool fail)
{
    std::lock_guard<std::mutex> hold(mutex);
    (fail ? failed : updated)++;
    Status();
}

// "listed, updated, skipped, failed" as the status line and the summary
// both begin.
std::string Console::Counts() const
{
    return std::string(ProgramName) + ": " + std::to_string(listed) + " listed, " +
           std::to_string(updated) + (options.dryRun ? " to update, " : " updated, ") +
           std::to_string(Skipped()) + " skipped";
}

double Console::Elapsed() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

long Console::Skipped() const
{
    long skips = 0;
    for (long s : skipped)
        skips += s;
    return skips;
}

// The line is drawn from its start with a carriage return and padded with
// blanks over a longer line before it, which any terminal understands.
void Console::Status()
{
    if (!statusOn)
        return;
    // The first drawing is at once; after it, not even a line cleared for
    // a message brings the next one forward.
    auto now = std::chrono::steady_clock::now();
    if (drawnOnce && now - drawn < RedrawInterval)
        return;
    drawn = now;
    drawnOnce = true;

    double seconds = Elapsed();
    char rate[32];
    snprintf(rate, sizeof rate, "%.0f/s", seconds > 0 ? listed / seconds : 0.0);
    std::string text = Counts() + ", " + std::to_string(failed) + " failed, " + rate;
    // A line longer than the terminal is wide would wrap, and the carriage
    // return would then go back to its last row only.
    if (width > 1 && text.size() >= (size_t)width)
        text.resize((size_t)width - 1);
    int columns = (int)text.size();
    if (columns < statusShown)
        text.append((size_t)(statusShown - columns), ' ');
    text.insert(0, "\r");
    fflush(stdout);
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
    statusShown = columns;
}

void Console::ClearStatus()
{
    if (!statusShown)
        return;
    std::string blank = "\r" + std::string(statusShown, ' ') + "\r";
    fwrite(blank.data(), 1, blank.size(), stderr);
    fflush(stderr);
    statusShown = 0;
}

void Console::Prompt(ClientUser &ui, const StrPtr &msg, StrBuf &rsp, int noEcho, Error *e)
{
    std::lock_guard<std::mutex> hold(mutex);
    ClearStatus();
    ui.ClientUser::Prompt(msg, rsp, noEcho, e);
}

void Console::Finish()
{
    std::lock_guard<std::mutex> hold(mutex);
    WriteDone();
    ClearStatus();
    if (!options.summary)
        return;

    std::string why;
    for (int s = 0; s < SkipReasons; s++)
        if (skipped[s])
            why += (why.empty() ? " (" : ", ") + std::to_string(skipped[s]) + " " + SkipTexts[s];
    if (!why.empty())
        why += ")";
    char elapsed[32];
    snprintf(elapsed, sizeof elapsed, "%.2f s", Elapsed());

    std::string line = Counts() + why + ", " + std::to_string(failed) + " failed, " +
                       elapsed + "\n";
    fflush(stdout);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

std::string InfoLine(char level, const char *data)
{
    std::string text = level == '1' ? "... " : level == '2' ? "... ... " : "";
    text += data;
    text += '\n';
    return text;
}


bool FlushOutput()
{
    if (fflush(stdout) != 0 || ferror(stdout))
    {
        fprintf(stderr, "%s: can't write standard output: %s\n", ProgramName, strerror(errno));
        return false;
    }
    return true;
}
