/* A module without dll_open_: the load fails. */
#define RECORDING_NO_DLL_OPEN
#include "recording_impl.h"
