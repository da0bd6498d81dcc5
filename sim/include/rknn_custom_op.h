/* Custom operators: the record a plugin hands to the runtime and the call that registers it. */
#ifndef VUSK_SIM_RKNN_CUSTOM_OP_H
#define VUSK_SIM_RKNN_CUSTOM_OP_H

/*
 * Our own small custom operator record. A plugin library exports
 *     rknn_custom_op* get_rknn_custom_op(void);
 * and the engine registers the record on each of its contexts. A graph node
 * {"op": "custom", "type": T} runs the compute function of the operator whose
 * op_type is T registered on that context; the simulator fails rknn_run with
 * RKNN_ERR_OP_UNSUPPORTED when no such operator is registered there.
 */

#include "rknn_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A float32 tensor handed to or produced by a custom operator. */
typedef struct _rknn_custom_op_tensor {
    float* data;
    uint32_t n_dims;
    uint32_t dims[RKNN_MAX_DIMS];
    uint64_t n_elems;
} rknn_custom_op_tensor;

/*
 * Computes the operator: `output` has the shape of `input` and room for its
 * n_elems floats. Returns 0 on success; a negative value fails the run.
 */
typedef int (*rknn_custom_op_compute)(const rknn_custom_op_tensor* input, rknn_custom_op_tensor* output,
                                      void* user_data);

typedef struct _rknn_custom_op {
    char op_type[RKNN_MAX_NAME_LEN]; /* the type a graph's custom node names */
    rknn_custom_op_compute compute;  /* must not be null */
    void* user_data;                 /* passed to compute unchanged */
} rknn_custom_op;

/*
 * Registers `custom_op_num` operators on one context (copying the records; user_data stays the caller's),
 * replacing any of the same op_type. RKNN_ERR_PARAM_INVALID, with none registered: null op, count 0, a
 * null compute or an empty or unterminated op_type. Also RKNN_ERR_CTX_INVALID and fault rule codes.
 */
int rknn_register_custom_ops(rknn_context context, rknn_custom_op* op, uint32_t custom_op_num);

#ifdef __cplusplus
}
#endif

#endif /* VUSK_SIM_RKNN_CUSTOM_OP_H */
