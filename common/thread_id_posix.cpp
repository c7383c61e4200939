// The native build's thread id: the kernel's, as the Windows one is the system's.
#include <sys/syscall.h>
#include <unistd.h>

#include "common/breadcrumbs.h"

namespace breadcrumbs {
uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
}  // namespace breadcrumbs
