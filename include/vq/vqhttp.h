// VqHttp.dll: the product's HTTP manager.
#pragma once

#include "vq/basic_types.h"

#if defined(_WIN32)
#if defined(VQHTTP_BUILD)
// With VQHTTP_BUILD defined the two functions are exported; other Windows builds import them.
#define VQHTTP_API VQ_DLLEXPORT
#else
#define VQHTTP_API VQ_DLLIMPORT
#endif
#else
#define VQHTTP_API
#endif

VQHTTP_API bool InitVqHttpMgr();
VQHTTP_API bool UninitVqHttpMgr();
