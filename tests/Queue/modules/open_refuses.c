/* A module whose dll_open_ refuses to open (result 1). */
#define RECORDING_OPEN_RESULT 1
#include "recording_impl.h"
