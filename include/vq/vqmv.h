// VqMV.dll: starts and stops the peer-to-peer machinery.
#pragma once

#include <cstdint>

#include "vq/basic_types.h"

#if defined(_WIN32)
#if defined(VQMV_BUILD)
#define VQMV_API VQ_DLLEXPORT
#else
#define VQMV_API VQ_DLLIMPORT
#endif
#else
#define VQMV_API
#endif

// Called on any thread of the library: a name owned by the caller and a status.
typedef void (*P2PStatusCallback)(const char* name, int32_t status);

// Zero: the machinery did not start; anything else: it did.
VQMV_API int32_t StartP2P_V1(P2PStatusCallback callback);
VQMV_API int32_t StopP2P();
