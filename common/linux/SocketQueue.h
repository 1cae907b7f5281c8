#pragma once

#include <cstdint>

namespace socket_queue {

// The bytes written to a connected TCP socket that its peer has not yet taken (sent and not
// acknowledged, or not yet sent); -1 when the system cannot tell. A body can sit in these buffers
// long after the sender handed it over: the count falling is that body still going out.
int64_t UntakenBytes(int fd);

}  // namespace socket_queue
