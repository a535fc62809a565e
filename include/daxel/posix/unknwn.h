// Stands in for <unknwn.h>, which the generated interface header includes: IUnknown is COM-lite's.
#pragma once

#include "daxel/posix/com_shim.h"
