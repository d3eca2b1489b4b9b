// The C++ values of Outside as the GObject library's types, and back. Not installed: for the
// library's own files.
#pragma once

#include <glib.h>

#include <string_view>

#include "VelmoraOutside/HelperDiagnosis.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/gobject/velmora-file-info.h"
#include "VelmoraOutside/gobject/velmora-run-result.h"
#include "VelmoraOutside/gobject/velmora-run.h"
#include "VelmoraOutside/messages/HelperMessages.h"

namespace velmora {

namespace GObjectValues {

// The request `run` stands for.
HelperRun helperRunOf(VelmoraRun* run);

// A new result holding `result`.
VelmoraRunResult* runResultOf(Outside::RunResult result);

// New facts holding `info`.
VelmoraFileInfo* fileInfoOf(const HelperFileInfo& info);

// The error for an action that gave no result: VELMORA_ERROR_FAILED with `failure` as its
// message when `diagnosis` says the actions are served, else the code of its reason with its
// message.
GError* errorOf(const HelperDiagnosis& diagnosis, std::string_view failure);

}  // namespace GObjectValues

}  // namespace velmora
