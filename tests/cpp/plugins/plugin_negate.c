/* A working custom operator plugin: "negate" flips the sign of every element. */
#include <stddef.h>

#include "rknn_custom_op.h"

/* How often the engine asked for the operator; tests read it through dlsym. */
int plugin_negate_calls = 0;

/* Called when the library is unloaded, so a test can see when that happens. */
static void (*unload_hook)(void) = NULL;

void plugin_negate_on_unload(void (*hook)(void)) { unload_hook = hook; }

static int negate(const rknn_custom_op_tensor* input, rknn_custom_op_tensor* output, void* user_data) {
    (void)user_data;
    for (uint64_t i = 0; i < input->n_elems; ++i) output->data[i] = -input->data[i];
    return 0;
}

static rknn_custom_op op = {"negate", negate, NULL};

rknn_custom_op* get_rknn_custom_op(void) {
    ++plugin_negate_calls;
    return &op;
}

__attribute__((destructor)) static void plugin_negate_unloaded(void) {
    if (unload_hook) unload_hook();
}
