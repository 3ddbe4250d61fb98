/*
 * Sets two process-wide defaults that later threads and child processes inherit.
 */
#include "platform/process_setup.h"

#include <sys/stat.h>

#include <csignal>

namespace tekamo {

void set_up_process() {
    ::umask(077);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tekamo
