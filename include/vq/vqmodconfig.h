// VqModConfig.dll: the client's configuration manager.
#pragma once

#include <cstdint>
#include <string>

#include "vq/basic_types.h"

#if defined(_WIN32)
#if defined(VQMODCONFIG_BUILD)
#define VQMODCONFIG_API VQ_DLLEXPORT
#else
#define VQMODCONFIG_API VQ_DLLIMPORT
#endif
#else
#define VQMODCONFIG_API
#endif

// 29 operations in slot order; the service calls slots 4 and 28 only.
// Every reserved slot returns false and changes nothing.
struct IConfigManager {
  virtual bool Reserved0() = 0;
  virtual bool Reserved1() = 0;
  virtual bool Reserved2() = 0;
  virtual bool Reserved3() = 0;
  // Slot 4: out receives the value; it is left untouched when there is none.
  virtual bool GetConfigString(const char* section, const char* key, std::string& out) = 0;
  virtual bool Reserved5() = 0;
  virtual bool Reserved6() = 0;
  virtual bool Reserved7() = 0;
  virtual bool Reserved8() = 0;
  virtual bool Reserved9() = 0;
  virtual bool Reserved10() = 0;
  virtual bool Reserved11() = 0;
  virtual bool Reserved12() = 0;
  virtual bool Reserved13() = 0;
  virtual bool Reserved14() = 0;
  virtual bool Reserved15() = 0;
  virtual bool Reserved16() = 0;
  virtual bool Reserved17() = 0;
  virtual bool Reserved18() = 0;
  virtual bool Reserved19() = 0;
  virtual bool Reserved20() = 0;
  virtual bool Reserved21() = 0;
  virtual bool Reserved22() = 0;
  virtual bool Reserved23() = 0;
  virtual bool Reserved24() = 0;
  virtual bool Reserved25() = 0;
  virtual bool Reserved26() = 0;
  virtual bool Reserved27() = 0;
  // Slot 28: *out receives 1 or 0; it keeps the caller's preset when the value
  // is absent or not a boolean.
  virtual bool GetConfigBool(const char* section, const char* key, uint8_t* out) = 0;
};

// Always returns the same live object; callers never release it.
VQMODCONFIG_API IConfigManager* AfxGetConfigManager();
