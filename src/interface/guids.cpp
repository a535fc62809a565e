// The one definition of the contract's class, library and interface identifiers (POSIX build).
#define DAXEL_DEFINE_GUIDS
#include "daxel/driver.h"
