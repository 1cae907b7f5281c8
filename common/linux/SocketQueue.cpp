/*
 * Reads the kernel's count of bytes still waiting in a socket's send queue with SIOCOUTQ.
 */
#include "common/linux/SocketQueue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace socket_queue {

int64_t UntakenBytes(int fd) {
    if (fd < 0) return -1;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

}  // namespace socket_queue
