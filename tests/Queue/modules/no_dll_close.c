/* A module without dll_close_: closing reports it and unloads all the same. */
#define RECORDING_NO_DLL_CLOSE
#include "recording_impl.h"
