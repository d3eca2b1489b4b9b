/*
 * Names the calling thread, cutting the name to 15 bytes because Linux refuses longer ones.
 */
#include "VelmoraOutside/platform/ThisThread.h"

#include <pthread.h>

#include <string>

namespace velmora {

namespace ThisThread {

void setName(std::string_view name) {
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace ThisThread

}  // namespace velmora
