#include "platform/MessagePump.h"

namespace nimbra::platform {

// No OS message queue: a front end registers its own pump.
void DispatchSystemMessages() {}

}  // namespace nimbra::platform
