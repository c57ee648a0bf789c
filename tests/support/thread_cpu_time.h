#pragma once

// The calling thread's processor time, for measurements that other work on
// a loaded machine must not sway.

#include <ctime>

namespace support {

inline double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace support
