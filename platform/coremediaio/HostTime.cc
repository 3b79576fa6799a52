// The host clock: CLOCK_MONOTONIC in nanoseconds, so a tick is one nanosecond.
#include <ctime>

#include <CoreMediaIO/CoreMediaIO.h>

UInt64 mach_absolute_time() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<UInt64>(ts.tv_sec) * 1000000000ull + static_cast<UInt64>(ts.tv_nsec);
}

int mach_timebase_info(mach_timebase_info_data_t* info) {
  if (info == nullptr) return 1;
  info->numer = 1;
  info->denom = 1;
  return 0;
}
