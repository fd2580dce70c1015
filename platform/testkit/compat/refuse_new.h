// The include the stand-ins' tests have always used; the kit's header.
#pragma once

#include "testkit/refuse_new.h"
