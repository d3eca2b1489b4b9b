// IgnoringSigio: SIGIO ignored for as long as the object lives. A process that holds a lease
// on a file is sent SIGIO when someone opens the file, and SIGIO ends a process by default.
#pragma once

#include <signal.h>

namespace velmora {

class IgnoringSigio {
 public:
  IgnoringSigio() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &before_);
  }
  ~IgnoringSigio() { ::sigaction(SIGIO, &before_, nullptr); }
  IgnoringSigio(const IgnoringSigio&) = delete;
  IgnoringSigio& operator=(const IgnoringSigio&) = delete;

 private:
  struct sigaction before_ {};
};

}  // namespace velmora
