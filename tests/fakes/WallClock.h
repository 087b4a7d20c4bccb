#pragma once

#include <QtGlobal>

// The process's wall clock, moved on by a test as an NTP step moves a terminal's: once linked in
// (a program that calls advance()), CLOCK_REALTIME and gettimeofday() read `offset()` later in
// every thread. The monotonic clocks (timers, elapsed times, time-outs) do not move, nor does the
// kernel's clock (file times), nor time().
namespace WallClock {

void advance(qint64 msec);
qint64 offset();

} // namespace WallClock
