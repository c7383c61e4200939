// Builds without processes to watch (the native build of the protocol code):
// no supervisor, so losses are not reported and nothing is started.
#include "client_internal.h"

namespace vq {

ServiceSupervisor* StartSupervisor(const ClientSettings&, ClientEvents*) { return nullptr; }

}  // namespace vq
