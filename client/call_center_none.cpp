// Builds without the call-center library (the native build of the protocol
// code): a client works only with the call-center object its settings give.
#include "client_internal.h"

namespace vq {

ICallCenter* StartCallCenter(const std::string&, const std::string&, std::string* detail) {
  *detail = "no call-center library in this build";
  return nullptr;
}

}  // namespace vq
