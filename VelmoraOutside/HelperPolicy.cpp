#include "VelmoraOutside/HelperPolicy.h"

#include "VelmoraOutside/Outside.h"

namespace HelperPolicy {

std::string realHome() { return Outside::home(); }

}  // namespace HelperPolicy
