/* The recording module with every entry point. */
#include "recording_impl.h"
