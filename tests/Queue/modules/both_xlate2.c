/* A second-stage module with both xlate2 and xlate2i. A separate instance from recording.so, so a
 * site can use the two as its first and second stage, each with a log of its own. */
#include "recording_impl.h"
