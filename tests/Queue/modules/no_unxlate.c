/* A module without unxlate_file: the inbound pass gives its sites state 21. */
#define RECORDING_NO_UNXLATE
#include "recording_impl.h"
