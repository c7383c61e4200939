// The library's export and its call-center object.
#include <windows.h>

#include "vq/sync.h"
#include <new>
#include <set>
#include <string>

#include "buffer_registry.h"
#include "relay_channel_win.h"
#include "relay_rules.h"
#include "relayhub.h"
#include "standin_journal.h"
#include "vq/callcenter.h"

namespace relayhub {
namespace {

// The function-local static is built by the first call, even when several threads arrive at once.
standin::Journal& TheJournal() {
  // Never destroyed: calls may still come during the process's exit.
  static standin::Journal* journal = new standin::Journal("relayhub");
  return *journal;
}

// One object serves all callers, without reference counting. mutex_ guards only the set of open
// channels; buffers_ does its own locking.
class CallCenter : public ICallCenter {
 public:
  explicit CallCenter(std::string pipeName) : pipeName_(std::move(pipeName)) {}

  VqResult VQ_STDCALL QueryInterface(const VqGuid& iid, void** out) override {
    // Any id but kIID_IUnknown sets *out to null and fails.
    if (!out) return VQ_E_FAIL;
    *out = iid == kIID_IUnknown ? this : nullptr;
    return *out ? VQ_S_OK : VQ_E_FAIL;
  }
  // The count is fixed: no number of Release calls deletes the object.
  uint32_t VQ_STDCALL AddRef() override { return 1; }
  uint32_t VQ_STDCALL Release() override { return 1; }
  VqResult VQ_STDCALL Reserved3() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved4() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved5() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved6() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved7() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved8() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved9() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved11() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved13() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved14() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved15() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved16() override { return VQ_E_FAIL; }
  VqResult VQ_STDCALL Reserved17() override { return VQ_E_FAIL; }

  IChannel* VQ_STDCALL OpenChannel(uint32_t endpoint, uint32_t /*reserved*/, IMessageCallBack* callback,
                                   uint32_t /*flags*/) override {
    // Each channel is given the registry that AllocBuffer and FreeBuffer use, and the one journal.
    RelayChannel* channel = RelayChannel::Open(endpoint, pipeName_, callback, buffers_, TheJournal());
    // A failed open is not listed, and the caller gets the null.
    if (channel) {
      vq::Lock lock(mutex_);
      open_.insert(channel);
    }
    return channel;
  }

  VqResult VQ_STDCALL CloseChannel(IChannel* channel) override {
    RelayChannel* ours = nullptr;
    {
      vq::Lock lock(mutex_);
      // The pointer serves only as a key until it is found, so null or a channel no longer listed
      // fails without being dereferenced.
      auto it = open_.find(static_cast<RelayChannel*>(channel));
      if (it == open_.end()) return VQ_E_FAIL;  // not ours, or closed already
      ours = *it;
      // Erased under the lock and before Close: of two threads closing the same channel, one gets
      // here and the other gets VQ_E_FAIL.
      open_.erase(it);
    }
    // Called outside mutex_, so that a slow Close does not hold up other channels being opened or
    // closed.
    ours->Close();
    return VQ_S_OK;
  }

  uint8_t* VQ_STDCALL AllocBuffer(uint32_t size) override {
    // A size of exactly kMaxPayload is still served; one byte more gives null before anything is
    // allocated.
    return size > kMaxPayload ? nullptr : buffers_.Alloc(size);
  }
  void VQ_STDCALL FreeBuffer(uint8_t* buffer) override { buffers_.Free(buffer); }

 private:
  const std::string pipeName_;
  BufferRegistry buffers_;
  vq::Mutex mutex_;
  std::set<RelayChannel*> open_ GUARDED_BY(mutex_);
};

}  // namespace
}  // namespace relayhub

extern "C" ICallCenter* RS_InitializeCallCenter(const char* channel, const char* directory, uint32_t version) {
  // The version must match exactly, and a null channel is refused before a pipe name is made from
  // it; directory is passed on unchecked.
  if (version != kCallCenterVersion || !channel) return nullptr;
  // Never deleted: the caller keeps it for the whole process.
  return new (std::nothrow) relayhub::CallCenter(relayhub::PipeNameFor(channel, directory));
}
