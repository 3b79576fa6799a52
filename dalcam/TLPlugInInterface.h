// The table of C entry points through which CoreMediaIO drives the plug-in.
#pragma once

#include <CoreMediaIO/CoreMediaIO.h>

// The plug-in reference: the address of the pointer to the entry table. The factory returns it,
// every entry receives it, and every CoreMediaIO call of the plug-in passes it.
CMIOHardwarePlugInRef TLPlugInRef();
