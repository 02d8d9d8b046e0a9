// Thread-safety annotations: which mutex guards a member and which
// functions must hold it, stated in the code so that clang checks them
// (-Wthread-safety, run by `scripts/test --clang-threads`). Other compilers
// see empty macros.
//
// A member a mutex guards is declared GUARDED_BY(mutex); a function that
// must be called with the mutex held is REQUIRES(mutex), one that takes it
// itself EXCLUDES(mutex). The analysis sees a lock only through annotated
// types: Mutex is a std::mutex, and MutexLock holds one for a scope as
// std::unique_lock does (it may be let go early with Unlock, and a
// condition variable waits through it with Wait). Code that clang cannot
// follow (a lock taken on one thread and checked on another) says so with
// NO_THREAD_SAFETY_ANALYSIS and a comment.
//
// For the kit's own sources, tools and tests; no public header uses it.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex
{
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void Lock() ACQUIRE() { mutex.lock(); }
    void Unlock() RELEASE() { mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex;
};

class SCOPED_CAPABILITY MutexLock
{
public:
    explicit MutexLock(Mutex &m) ACQUIRE(m) : hold(m.mutex) {}
    ~MutexLock() RELEASE() {}

    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    // Lets the mutex go before the scope ends.
    void Unlock() RELEASE() { hold.unlock(); }

    // Lets the mutex go until `cv` is notified (or wakes spuriously), and
    // holds it again on return: callers wait in a loop on their condition,
    // which the analysis then sees read under the lock.
    void Wait(std::condition_variable &cv) { cv.wait(hold); }

    // As Wait, until `deadline` at the latest: false once it has passed.
    template <class TimePoint>
    bool WaitUntil(std::condition_variable &cv, const TimePoint &deadline)
    {
        return cv.wait_until(hold, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> hold;
};
