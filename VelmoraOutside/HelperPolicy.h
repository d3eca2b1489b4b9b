// HelperPolicy: the helper's fixed rules. Built in; no configuration, no state.
#pragma once

#include <string>

namespace HelperPolicy {

// The user's real home folder (the same value as Outside::home()), looked up at every call.
std::string realHome();

}  // namespace HelperPolicy
