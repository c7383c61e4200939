// netfetch.dll: the download and peer-to-peer engine, as the service calls it.
#pragma once

#include <cstdint>
#include <string>

#include "vq/basic_types.h"
#include "vq/vqdatadef.h"

#if defined(_WIN32)
#if defined(NETFETCH_BUILD)
#define NETFETCH_API VQ_DLLEXPORT
#else
#define NETFETCH_API VQ_DLLIMPORT
#endif
#else
#define NETFETCH_API
#endif

// The engine's download observer. Slot 0 is the virtual destructor (two
// entries in the GCC ABI, one in MSVC's; engine and service share a compiler).
// Every event has an empty default body, so the interface is not abstract.
class P2PObserver {
 public:
  virtual ~P2PObserver() {}
  virtual void OnDownloadEvent1(Sign& /*sign*/, const char* /*text*/, uint32_t /*value*/) {}
  virtual void OnDownloadEvent2(Sign& /*sign*/) {}
  virtual void OnDownloadEvent3(Sign& /*sign*/, uint32_t /*value*/) {}
  virtual void OnDownloadEvent4(Sign& /*sign*/, uint32_t /*first*/, uint32_t /*second*/, uint32_t /*third*/) {}
  virtual void OnDownloadEvent5(Sign& /*sign*/) {}
  virtual void OnDownloadEvent6(Sign& /*first*/, Sign& /*second*/, const char* /*text*/) {}
};

// Texts are NUL-terminated and live only for the call; every pointer but the
// observer points to the caller's storage and is valid only during the call.
NETFETCH_API int32_t StartDown(Sign* sign, const char* text1, uint32_t* number1, uint32_t number2, uint32_t number3,
                               P2PObserver* observer, bool flag, const char* text2);
NETFETCH_API int32_t StopDown(Sign* sign, P2PObserver* observer, const char* text);
NETFETCH_API int32_t DelRes(Sign* sign, P2PObserver* observer);
NETFETCH_API int32_t GetResInfo(Sign* sign, uint32_t* outNumber, std::string& outText, const char* text);
NETFETCH_API int32_t StopAll();
NETFETCH_API int32_t SetSysMsgWnd(uint32_t window);
NETFETCH_API int32_t CallEx(void* block, uint32_t length);
NETFETCH_API int32_t StartVQMV(const char* first, const char* second);
