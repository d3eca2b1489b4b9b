// TemporaryFolder: the folder where this user's temporary files go.
#pragma once

#include <string>

namespace velmora {

namespace TemporaryFolder {

// $TMPDIR when it is set and not empty, else "/tmp". Read anew at every call; the folder is not
// checked.
std::string path();

}  // namespace TemporaryFolder

}  // namespace velmora
