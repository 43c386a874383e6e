// The byte-order helpers live at the bottom of the module graph, in
// os/byteOrder.h; this name is kept for the modules that include it.
#pragma once

#include "os/byteOrder.h"
