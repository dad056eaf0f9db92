// SPDX-License-Identifier: GPL-2.0-or-later
// What the C++ compiler asks of the runtime. The program allocates nothing from a heap: the
// deleting destructors of classes with virtual ones refer to operator delete, which is never
// called.
#include <cstddef>
#include <cstdlib>
#include <new>

void operator delete(void*, std::size_t) noexcept {
  std::abort();
}

void operator delete(void*) noexcept {
  std::abort();
}
