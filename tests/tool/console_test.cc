// The console's order of output, alone: a block is reserved when its record
// is handed out, marked sent when its command goes, and filled when the
// command has ended. Each case runs one interleaving of those steps (and of
// the tool's own text and loss reports) and looks at everything written to
// standard output and standard error, which share one file here, after
// every step: a line never before its command is sent, never after the
// command's output, never for a command given up, and every block in the
// order of the reservations.

#include "stdhdrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "clientuserio.h"
#include "console.h"

namespace
{

// One step of a case. Blocks are numbered; block n has the line "ln", the
// output "on", the report "en" and, when its connection is lost, "lossn".
enum Op
{
    ReserveHeld, // Reserve, not sent yet
    ReserveSent, // Reserve, sent at once (one job)
    MarkSent,
    FillDone,   // Fill, Updated
    FillLost,   // Fill, Failed, with the report of its lost connection
    FillNotRun, // Fill, NotRun: given up
    EmitOwn,    // Emit of the tool's own text "own"
    EmitLossOwn // EmitLoss of "lost"
};

struct Step
{
    Op op;
    int block;
    // Everything written so far, lines joined by blanks.
    const char *written;
};

struct Case
{
    const char *what;
    std::vector<Step> steps;
};

// Lines as one line of the table: newlines as blanks, the last left out.
std::string Joined(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (!text.empty())
        text.pop_back();
    return text;
}

std::string Text(const char *kind, int block)
{
    return kind + std::to_string(block) + "\n";
}

const Case Cases[] = {
    {"the line waits for the command to be sent, the rest for the fill",
     {{ReserveHeld, 0, ""}, {MarkSent, 0, "l0"}, {FillDone, 0, "l0 o0 e0"}}},
    {"a block reserved as sent writes its line at once",
     {{ReserveSent, 0, "l0"}, {FillDone, 0, "l0 o0 e0"}}},
    {"a fill without a sent mark writes the whole block",
     {{ReserveHeld, 0, ""}, {FillDone, 0, "l0 o0 e0"}}},
    {"a later block that is done waits for an earlier one not sent",
     {{ReserveHeld, 0, ""},
      {ReserveHeld, 1, ""},
      {MarkSent, 1, ""},
      {FillDone, 1, ""},
      {MarkSent, 0, "l0"},
      {FillDone, 0, "l0 o0 e0 l1 o1 e1"}}},
    {"a later line waits for the output of an earlier command",
     {{ReserveSent, 0, "l0"},
      {ReserveSent, 1, "l0"},
      {FillDone, 1, "l0"},
      {FillDone, 0, "l0 o0 e0 l1 o1 e1"}}},
    {"a sent line follows as soon as the block before it is out",
     {{ReserveSent, 0, "l0"},
      {ReserveHeld, 1, "l0"},
      {MarkSent, 1, "l0"},
      {FillDone, 0, "l0 o0 e0 l1"},
      {FillDone, 1, "l0 o0 e0 l1 o1 e1"}}},
    {"a block given up writes nothing and lets the next through",
     {{ReserveHeld, 0, ""},
      {ReserveSent, 1, ""},
      {FillNotRun, 0, "l1"},
      {FillDone, 1, "l1 o1 e1"}}},
    {"blocks given up after a held one write nothing",
     {{ReserveSent, 0, "l0"},
      {ReserveHeld, 1, "l0"},
      {ReserveHeld, 2, "l0"},
      {FillNotRun, 2, "l0"},
      {FillNotRun, 1, "l0"},
      {FillDone, 0, "l0 o0 e0"}}},
    {"the tool's own text waits behind a block reserved before it",
     {{ReserveHeld, 0, ""},
      {EmitOwn, 0, ""},
      {MarkSent, 0, "l0"},
      {FillDone, 0, "l0 o0 e0 own"}}},
    {"the tool's own text goes at once when nothing is held, and does not wait for later "
     "blocks",
     {{EmitOwn, 0, "own"}, {ReserveHeld, 0, "own"}, {FillDone, 0, "own l0 o0 e0"}}},
    {"a block reserved after the tool's own text waits for it",
     {{ReserveHeld, 0, ""},
      {EmitOwn, 0, ""},
      {ReserveSent, 1, ""},
      {FillDone, 1, ""},
      {FillDone, 0, "l0 o0 e0 own l1 o1 e1"}}},
    {"a command's loss follows its block, and a later loss report is not written",
     {{ReserveSent, 0, "l0"}, {FillLost, 0, "l0 o0 e0 loss0"}, {EmitLossOwn, 0, "l0 o0 e0 loss0"}}},
    {"a loss report that comes first is written, and so is every command's loss after it",
     {{EmitLossOwn, 0, "lost"},
      {ReserveSent, 0, "lost l0"},
      {FillLost, 0, "lost l0 o0 e0 loss0"}}},
    {"a loss report behind a block that reports its own loss is left out",
     {{ReserveSent, 0, "l0"}, {EmitLossOwn, 0, "l0"}, {FillLost, 0, "l0 o0 e0 loss0"}}},
    {"each of several commands cut short has its loss written",
     {{ReserveSent, 0, "l0"},
      {ReserveSent, 1, "l0"},
      {FillLost, 1, "l0"},
      {FillLost, 0, "l0 o0 e0 loss0 l1 o1 e1 loss1"}}},
};

TEST(ConsoleOrder, EveryInterleaving)
{
    for (const Case &c : Cases)
    {
        std::vector<std::string> seen;
        {
            Options options;
            options.progress = 0;
            CapturedStdio output(CapturedStdio::BOTH);
            Console console(options);
            std::map<int, Console::Slot> slots;
            for (const Step &s : c.steps)
            {
                std::string out = Text("o", s.block), err = Text("e", s.block);
                switch (s.op)
                {
                case ReserveHeld:
                case ReserveSent:
                {
                    StrBuf line;
                    line.Set(Text("l", s.block).c_str());
                    slots[s.block] = console.Reserve(line, s.op == ReserveSent);
                    break;
                }
                case MarkSent:
                    console.Sent(slots[s.block]);
                    break;
                case FillDone:
                    console.Fill(slots[s.block], out, err, std::string(), Console::Updated);
                    break;
                case FillLost:
                    console.Fill(slots[s.block], out, err, Text("loss", s.block), Console::Failed);
                    break;
                case FillNotRun:
                    console.Fill(slots[s.block], std::string(), std::string(), std::string(),
                                 Console::NotRun);
                    break;
                case EmitOwn:
                    console.Emit("own\n", std::string());
                    break;
                case EmitLossOwn:
                    console.EmitLoss("lost\n");
                    break;
                }
                seen.push_back(Joined(output.Written()));
            }
            console.Finish(0);
        }
        for (size_t i = 0; i < c.steps.size(); i++)
            EXPECT_EQ(seen[i], c.steps[i].written) << c.what << ", after step " << i + 1;
    }
}

// The summary counts what the fills said, and the workspaces given up as
// nothing at all.
TEST(ConsoleOrder, SummaryCountsTheFills)
{
    Options options;
    options.progress = 0;
    options.summary = true;
    std::string written;
    {
        CapturedStdio output(CapturedStdio::BOTH);
        Console console(options);
        StrBuf line;
        line.Set("l\n");
        Console::Slot done = console.Reserve(line, false);
        Console::Slot failed = console.Reserve(line, false);
        Console::Slot givenUp = console.Reserve(line, false);
        console.CountListed();
        console.CountListed();
        console.CountListed();
        console.Fill(givenUp, std::string(), std::string(), std::string(), Console::NotRun);
        console.Fill(failed, std::string(), std::string(), "loss\n", Console::Failed);
        console.Fill(done, std::string(), std::string(), std::string(), Console::Updated);
        console.Finish(0);
        written = Joined(output.Finish());
    }
    EXPECT_EQ(written.substr(0, written.rfind(", ")),
              "l l loss setmapstate: 3 listed, 1 updated, 0 skipped, 1 failed");
}

} // namespace
