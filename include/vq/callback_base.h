// The IUnknown slots of IMessageCallBack for a handler that keeps no count
// and answers no query: its owner keeps it alive for as long as the channel
// it was given to is open.
#pragma once

#include "vq/callcenter.h"

namespace vq {

class CallBackBase : public IMessageCallBack {
 public:
  VqResult VQ_STDCALL QueryInterface(const VqGuid&, void** out) override {
    if (out) *out = nullptr;
    return VQ_E_FAIL;
  }
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
};

}  // namespace vq
