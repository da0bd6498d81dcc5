// The public runtime headers, declared with default visibility so the library exports their calls.
#pragma once

// The library is built with hidden visibility; every private header includes the public ones only through
// this file, so the first declaration the compiler sees of each C call is the exported one.
#pragma GCC visibility push(default)
#include "rknn_api.h"
#include "rknn_custom_op.h"
#include "rknn_sim.h"
#pragma GCC visibility pop
