/* A first-stage module without xlate (site state 6). */
#define RECORDING_NO_XLATE
#include "recording_impl.h"
