// Basic types shared by the protocol code and the outside libraries' interfaces.
// This is the only platform header the protocol code includes: it names the
// few Windows conventions we need without pulling in <windows.h>.
#pragma once

#include <cstdint>

// COM-style status values.
typedef int32_t VqResult;
constexpr VqResult VQ_S_OK = 0;
constexpr VqResult VQ_E_FAIL = static_cast<VqResult>(0x80004005u);

// Calling convention of COM-style interfaces (IUnknown and what derives from it).
#if defined(_WIN32)
#define VQ_STDCALL __stdcall
#else
#define VQ_STDCALL
#endif

// Exports of our own DLLs and the outside libraries' stand-ins.
#if defined(_WIN32)
#define VQ_DLLEXPORT __declspec(dllexport)
#define VQ_DLLIMPORT __declspec(dllimport)
#else
#define VQ_DLLEXPORT __attribute__((visibility("default")))
#define VQ_DLLIMPORT
#endif

// Layout-compatible with the Windows GUID.
struct VqGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline bool operator==(const VqGuid& a, const VqGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}
inline bool operator!=(const VqGuid& a, const VqGuid& b) { return !(a == b); }

// {00000000-0000-0000-C000-000000000046}
constexpr VqGuid kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Declared here rather than taken from <unknwn.h>, which the protocol code
// must not include; Windows glue keeps WIN32_LEAN_AND_MEAN so the two never meet.
struct IUnknown {
  virtual VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) = 0;
  virtual uint32_t VQ_STDCALL AddRef() = 0;
  virtual uint32_t VQ_STDCALL Release() = 0;
};
