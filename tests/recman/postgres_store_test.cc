// Placeholder replaced below.
#include "table_fixture.h"
