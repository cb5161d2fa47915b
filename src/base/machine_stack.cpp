#include "base/machine_stack.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>

namespace pelk {

uintptr_t machine_stack_bottom() {
    // The C library reads the stack's mapping and the limit for the main
    // thread: the bottom is the mapping's top less the limit, or the end of
    // the mapping below it when that is nearer.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    size_t size = 0;
    int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (got != 0 || !low) return 0;
    return reinterpret_cast<uintptr_t>(low);
}

uintptr_t machine_stack_floor(uintptr_t base, uintptr_t bottom, uintptr_t max_use) {
    if (!bottom || bottom >= base) {
        rlimit rl{};
        uintptr_t limit = 8u << 20;
        if (getrlimit(RLIMIT_STACK, &rl) == 0) limit = rl.rlim_cur == RLIM_INFINITY ? max_use : rl.rlim_cur;
        bottom = limit < base ? base - limit : 0;
    }
    uintptr_t room = base - bottom;
    if (room > max_use) room = max_use;
    // An eighth of the room; at least half of it, up to 512 KiB (a printf
    // of a float with a long precision takes tens of KiB); and at least the
    // 8 KiB that ordinary formatting and matching take, even when that
    // leaves no room for a call at all.
    uintptr_t reserve = room / 8;
    uintptr_t half = room / 2 < (512u << 10) ? room / 2 : (512u << 10);
    uintptr_t least = room < (8u << 10) ? room : (8u << 10);
    if (reserve < half) reserve = half;
    if (reserve < least) reserve = least;
    return base - room + reserve;
}

}  // namespace pelk
