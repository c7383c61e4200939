// The call-center library as the main client starts it: relayhub.dll, in the
// call-center folder VqLib.dll names (VQ_DATA_DIR in tests).
#include "client_internal.h"
#include "vq/callcenter.h"
#include "vq/vqlib.h"

namespace vq {

ICallCenter* StartCallCenter(const std::string& channel, const std::string& directory, std::string* detail) {
  const std::string folder = directory.empty() ? VqLib::Dir::GetVqPath(VqLib::Dir::PATH_CALL_CENTER) : directory;
  ICallCenter* center = RS_InitializeCallCenter(channel.c_str(), folder.c_str(), kCallCenterVersion);
  if (!center) *detail = "the call-center library did not start (directory " + folder + ")";
  return center;
}

}  // namespace vq
