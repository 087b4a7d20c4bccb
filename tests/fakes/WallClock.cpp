#include "fakes/WallClock.h"

#include <atomic>

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

namespace {

std::atomic<qint64> s_offsetMsec{0};

template <typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

void WallClock::advance(qint64 msec)
{
    s_offsetMsec += msec;
}

qint64 WallClock::offset()
{
    return s_offsetMsec.load();
}

// The C library's own, each read later by the offset. Defined in the program, they come before
// the library's for every caller in the process (Qt's QDateTime included).
extern "C" int clock_gettime(clockid_t clock, struct timespec *time)
{
    using Fn = int (*)(clockid_t, struct timespec *);
    static const Fn real = next<Fn>("clock_gettime");
    const int result = real(clock, time);
    const qint64 offset = s_offsetMsec.load();
    if (result == 0 && offset != 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        const qint64 nsec = time->tv_nsec + (offset % 1000) * 1000000;
        time->tv_sec += offset / 1000 + nsec / 1000000000;
        time->tv_nsec = nsec % 1000000000;
    }
    return result;
}

extern "C" int gettimeofday(struct timeval *time, void *zone)
{
    using Fn = int (*)(struct timeval *, void *);
    static const Fn real = next<Fn>("gettimeofday");
    const int result = real(time, zone);
    const qint64 offset = s_offsetMsec.load();
    if (result == 0 && offset != 0) {
        const qint64 usec = time->tv_usec + (offset % 1000) * 1000;
        time->tv_sec += offset / 1000 + usec / 1000000;
        time->tv_usec = usec % 1000000;
    }
    return result;
}
