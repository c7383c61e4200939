// The pages behind a paged Payload: an inaccessible mapping made readable
// and writable as the bytes come (the system gives a page memory when it is
// first written).
#include <sys/mman.h>
#include <unistd.h>

#include "payload.h"

namespace relayhub {
namespace pages {
namespace {

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

uint8_t* Reserve(size_t size) {
  void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base);
}

bool Commit(uint8_t* base, size_t from, size_t to) {
  const size_t page = PageSize();
  const size_t first = from / page * page;
  return mprotect(base + first, to - first, PROT_READ | PROT_WRITE) == 0;
}

void Release(uint8_t* base, size_t size) { munmap(base, size); }

}  // namespace pages
}  // namespace relayhub
