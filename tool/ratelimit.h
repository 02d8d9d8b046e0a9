// RateLimit: at most so many commands a second, over every connection of a
// run, evenly spread.
//
// Whoever sends a command calls Acquire first, from any thread; it returns
// when the command may go, one interval after the previous command's turn
// at the earliest. A poll loop, which must not sleep, asks WaitMillis
// instead and sends (and calls Take) only once it reads 0. A turn that was missed (the tool was busy elsewhere) is
// not made up later: the next turn is one interval after the later of the
// previous turn and now, so that commands never go in a burst. The limit
// must outlive its callers.

#ifndef SETMAPSTATE_RATELIMIT_H
#define SETMAPSTATE_RATELIMIT_H

#include <chrono>

#include "threadsafety.h"

class RateLimit
{
public:
    explicit RateLimit(double perSecond);

    // Waits for the next turn and counts the command.
    void Acquire() EXCLUDES(mutex);

    // Without waiting: the milliseconds until the next turn, rounded up;
    // 0 when a command may go now.
    int WaitMillis() const EXCLUDES(mutex);
    // Counts a command that goes now, at a turn WaitMillis gave as 0.
    void Take() EXCLUDES(mutex);

    // The rate the commands went at: those after the first over the time
    // from the first to the last; 0 with fewer than two.
    double Reached() const EXCLUDES(mutex);

private:
    using Clock = std::chrono::steady_clock;

    const Clock::duration interval;

    mutable Mutex mutex;
    Clock::time_point next GUARDED_BY(mutex);  // the earliest next turn
    Clock::time_point first GUARDED_BY(mutex); // the first command's turn
    Clock::time_point last GUARDED_BY(mutex);  // when the last command went
    long count GUARDED_BY(mutex) = 0;
};

#endif
