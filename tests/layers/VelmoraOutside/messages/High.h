#pragma once

#include "VelmoraOutside/platform/Low.h"
