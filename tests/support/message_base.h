// A base for the tests' own incoming messages: every slot of IMessage but
// GetDescriptor, with the library's harmless answers.
#pragma once

#include "vq/callback_base.h"
#include "vq/callcenter.h"

class TestMessageBase : public IMessage {
 public:
  VqResult VQ_STDCALL QueryInterface(const VqGuid&, void**) override { return VQ_E_FAIL; }
  uint32_t VQ_STDCALL AddRef() override { return 2; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL Reserved3() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved4() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved5() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved6() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved7() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved8() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved9() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved10() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved11() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved12() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved13() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved14() override { return VQ_E_FAIL; }
};

// The tests' own message handlers take the IUnknown slots of
// IMessageCallBack from the library's base.
using TestCallBackBase = vq::CallBackBase;
