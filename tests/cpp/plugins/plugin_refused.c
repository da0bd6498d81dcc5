/* A plugin whose operator the runtime refuses: it has no type name. */
#include <stddef.h>

#include "rknn_custom_op.h"

static int identity(const rknn_custom_op_tensor* input, rknn_custom_op_tensor* output, void* user_data) {
    (void)user_data;
    for (uint64_t i = 0; i < input->n_elems; ++i) output->data[i] = input->data[i];
    return 0;
}

static rknn_custom_op op = {"", identity, NULL};

rknn_custom_op* get_rknn_custom_op(void) { return &op; }
