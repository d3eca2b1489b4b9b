#pragma once

#include "VelmoraOutside/messages/High.h"
