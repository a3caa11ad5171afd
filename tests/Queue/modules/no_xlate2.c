/* A second-stage module with neither xlate2 nor xlate2i (site state 6). */
#define RECORDING_NO_XLATE2
#define RECORDING_NO_XLATE2I
#include "recording_impl.h"
