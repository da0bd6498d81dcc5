/* A plugin whose entry point hands out no operator. */
#include <stddef.h>

#include "rknn_custom_op.h"

rknn_custom_op* get_rknn_custom_op(void) { return NULL; }
