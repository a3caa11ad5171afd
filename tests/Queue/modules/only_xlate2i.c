/* A second-stage module with xlate2i but no xlate2. */
#define RECORDING_NO_XLATE2
#include "recording_impl.h"
