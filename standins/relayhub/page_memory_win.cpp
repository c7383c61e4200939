// The pages behind a paged Payload: VirtualAlloc reserves the address space
// and commits it as the bytes come.
#include <windows.h>

#include "payload.h"

namespace relayhub {
namespace pages {

uint8_t* Reserve(size_t size) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
}

bool Commit(uint8_t* base, size_t from, size_t to) {
  // Pages already committed are committed again at no cost.
  return VirtualAlloc(base + from, to - from, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void Release(uint8_t* base, size_t /*size*/) { VirtualFree(base, 0, MEM_RELEASE); }

}  // namespace pages
}  // namespace relayhub
