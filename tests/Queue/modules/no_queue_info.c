/* A module without the optional set_queue_info and xlate_complete. */
#define RECORDING_NO_SET_QUEUE_INFO
#define RECORDING_NO_XLATE_COMPLETE
#include "recording_impl.h"
