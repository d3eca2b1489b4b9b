/* Velmora: the way out of an application's sandbox, for GLib applications in C and, through
 * GObject Introspection, in Python, JavaScript and Vala. Include this header alone:
 *
 *   #include <velmora.h>
 *
 * and build with `pkg-config --cflags --libs velmora-1`. */
#pragma once

#include "velmora-enums.h"
#include "velmora-error.h"
#include "velmora-file-info.h"
#include "velmora-outside.h"
#include "velmora-run-result.h"
#include "velmora-run.h"
