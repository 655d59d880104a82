// The server module's lock count: one count per live COM object and per unmatched LockServer(TRUE).
#pragma once
#include <windows.h>

namespace qel {

LONG module_add_lock() noexcept;     // returns the new count
LONG module_remove_lock() noexcept;  // returns the new count
LONG module_lock_count() noexcept;

// Holds one module lock for its lifetime.
class module_lock {
 public:
  module_lock() noexcept { module_add_lock(); }
  module_lock(const module_lock&) = delete;
  module_lock& operator=(const module_lock&) = delete;
  ~module_lock() { module_remove_lock(); }
};

}  // namespace qel
