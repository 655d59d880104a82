/*
 * Keeps one module-wide count through interlocked calls; the read swaps 0 for 0, which leaves the
 * value unchanged.
 */
#include "common/module_lock.h"

namespace qel {
namespace {
volatile LONG g_lock_count = 0;
}

LONG module_add_lock() noexcept { return InterlockedIncrement(&g_lock_count); }
LONG module_remove_lock() noexcept { return InterlockedDecrement(&g_lock_count); }
LONG module_lock_count() noexcept { return InterlockedCompareExchange(&g_lock_count, 0, 0); }

}  // namespace qel
