// The rate limit; see ratelimit.h.

#include "ratelimit.h"

#include <algorithm>
#include <thread>

RateLimit::RateLimit(double perSecond)
    : interval(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / perSecond)))
{
}

void RateLimit::Acquire()
{
    Clock::time_point turn;
    {
        MutexLock hold(mutex);
        turn = std::max(Clock::now(), next);
        next = turn + interval;
    }
    std::this_thread::sleep_until(turn);

    // The span runs from the first command's turn to the time the last one
    // went, which a late wake-up may make later than its turn: so the rate
    // reported is never above the limit.
    Clock::time_point now = Clock::now();
    MutexLock hold(mutex);
    if (count++ == 0)
        first = turn;
    last = std::max(last, now);
}

int RateLimit::WaitMillis() const
{
    Clock::time_point now = Clock::now();
    MutexLock hold(mutex);
    if (next <= now)
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return (int)std::min<long long>(ms, 1000000);
}

void RateLimit::Take()
{
    Clock::time_point now = Clock::now();
    MutexLock hold(mutex);
    Clock::time_point turn = std::max(now, next);
    next = turn + interval;
    if (count++ == 0)
        first = turn;
    last = std::max(last, now);
}

double RateLimit::Reached() const
{
    MutexLock hold(mutex);
    double seconds = std::chrono::duration<double>(last - first).count();
    return count > 1 && seconds > 0 ? (double)(count - 1) / seconds : 0;
}
