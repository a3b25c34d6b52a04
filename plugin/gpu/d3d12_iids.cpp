// Defines the Direct3D 12 interface identifiers the GPU subsystem asks for. The vendor header
// only declares them; initguid.h ahead of it turns the declarations into definitions, once.
#include <initguid.h>

#include "gpu/gpu_internal.h"
