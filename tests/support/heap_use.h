#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace support {

// Bytes the process's heap holds for live allocations, every thread's
// included; -1 where this cannot be told. Under the address sanitizer it is
// the sanitizer's own count, which leaves out freed memory held back for
// its checks.
inline std::int64_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return std::int64_t(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 info = mallinfo2();
    return std::int64_t(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

}  // namespace support
