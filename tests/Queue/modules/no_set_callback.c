/* A module without set_callback: both outbound stages refuse it (site state 5). */
#define RECORDING_NO_SET_CALLBACK
#include "recording_impl.h"
