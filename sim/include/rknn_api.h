/* The NPU runtime interface the engine is written against: records, constants and calls. */
#ifndef VUSK_SIM_RKNN_API_H
#define VUSK_SIM_RKNN_API_H

/*
 * Our own declaration of the runtime's C interface, written from the list of
 * calls, records and fields the engine uses. The simulated runtime in sim/src
 * implements it; on a board the vendor's header and librknnrt.so take its place,
 * so the engine touches nothing that is not declared here.
 *
 * Return codes: 0 (RKNN_SUCC) or positive is success, negative is failure.
 * The simulator's failure codes:
 *   RKNN_ERR_FAIL              -1   generic failure, a custom operator's compute failing (also the
 *                                   default code of a fault rule)
 *   RKNN_ERR_TIMEOUT           -2   not used by the simulator
 *   RKNN_ERR_DEVICE_UNAVAILABLE -3  not used by the simulator
 *   RKNN_ERR_MALLOC_FAIL       -4   out of memory
 *   RKNN_ERR_PARAM_INVALID     -5   a null pointer, a bad count, a query record smaller than its type,
 *                                   an unknown query command, an empty or unnamed custom operator
 *   RKNN_ERR_MODEL_INVALID     -6   the model file cannot be parsed or is inconsistent
 *   RKNN_ERR_CTX_INVALID       -7   an unknown or destroyed context
 *   RKNN_ERR_INPUT_INVALID     -8   an input index, type, format or byte count that does not fit, or
 *                                   rknn_run with an input not set since its shape last changed
 *   RKNN_ERR_OUTPUT_INVALID    -9   an output index or buffer that does not fit, or outputs asked for
 *                                   when the last run did not succeed
 *   RKNN_ERR_DEVICE_UNMATCH   -10   a core mask naming a core the model does not have
 *   RKNN_ERR_INCOMPATILE_OPTIMIZATION_LEVEL_VERSION -12 not used
 *   RKNN_ERR_TARGET_PLATFORM_UNMATCH -13 not used
 *   RKNN_ERR_OP_UNSUPPORTED   -14   the graph uses a custom operator not registered on the context
 *   RKNN_ERR_SHAPE_INVALID    -15   a shape the input does not list, or input shapes the graph cannot
 *                                   combine (rknn_run, current output attribute query)
 * A fault rule of the model file may return any negative code it names.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RKNN_SUCC 0
#define RKNN_ERR_FAIL -1
#define RKNN_ERR_TIMEOUT -2
#define RKNN_ERR_DEVICE_UNAVAILABLE -3
#define RKNN_ERR_MALLOC_FAIL -4
#define RKNN_ERR_PARAM_INVALID -5
#define RKNN_ERR_MODEL_INVALID -6
#define RKNN_ERR_CTX_INVALID -7
#define RKNN_ERR_INPUT_INVALID -8
#define RKNN_ERR_OUTPUT_INVALID -9
#define RKNN_ERR_DEVICE_UNMATCH -10
#define RKNN_ERR_INCOMPATILE_OPTIMIZATION_LEVEL_VERSION -12
#define RKNN_ERR_TARGET_PLATFORM_UNMATCH -13
#define RKNN_ERR_OP_UNSUPPORTED -14
#define RKNN_ERR_SHAPE_INVALID -15

#define RKNN_MAX_DIMS 16
#define RKNN_MAX_NAME_LEN 256
#define RKNN_MAX_DYNAMIC_SHAPE_NUM 512

/* A runtime context; 0 is none. */
typedef uint64_t rknn_context;

typedef enum _rknn_query_cmd {
    RKNN_QUERY_IN_OUT_NUM = 0,
    RKNN_QUERY_INPUT_ATTR = 1,
    RKNN_QUERY_OUTPUT_ATTR = 2,
    RKNN_QUERY_SDK_VERSION = 5,
    RKNN_QUERY_INPUT_DYNAMIC_RANGE = 13,
    RKNN_QUERY_CURRENT_OUTPUT_ATTR = 15,
    RKNN_QUERY_CMD_MAX
} rknn_query_cmd;

typedef enum _rknn_tensor_type {
    RKNN_TENSOR_FLOAT32 = 0,
    RKNN_TENSOR_FLOAT16 = 1,
    RKNN_TENSOR_INT8 = 2,
    RKNN_TENSOR_UINT8 = 3,
    RKNN_TENSOR_INT16 = 4,
    RKNN_TENSOR_UINT16 = 5,
    RKNN_TENSOR_INT32 = 6,
    RKNN_TENSOR_UINT32 = 7,
    RKNN_TENSOR_INT64 = 8,
    RKNN_TENSOR_BOOL = 9,
    RKNN_TENSOR_INT4 = 10,
    RKNN_TENSOR_BFLOAT16 = 11,
    RKNN_TENSOR_TYPE_MAX
} rknn_tensor_type;

typedef enum _rknn_tensor_format {
    RKNN_TENSOR_NCHW = 0,
    RKNN_TENSOR_NHWC = 1,
    RKNN_TENSOR_NC1HWC2 = 2,
    RKNN_TENSOR_UNDEFINED = 3,
    RKNN_TENSOR_FORMAT_MAX
} rknn_tensor_format;

typedef enum _rknn_core_mask {
    RKNN_NPU_CORE_AUTO = 0,
    RKNN_NPU_CORE_0 = 1,
    RKNN_NPU_CORE_1 = 2,
    RKNN_NPU_CORE_2 = 4,
    RKNN_NPU_CORE_0_1 = 3,
    RKNN_NPU_CORE_0_1_2 = 7,
    RKNN_NPU_CORE_ALL = 0xffff,
    RKNN_NPU_CORE_UNDEFINED
} rknn_core_mask;

typedef struct _rknn_input_output_num {
    uint32_t n_input;
    uint32_t n_output;
} rknn_input_output_num;

typedef struct _rknn_tensor_attr {
    uint32_t index; /* set by the caller before a query */
    uint32_t n_dims;
    uint32_t dims[RKNN_MAX_DIMS]; /* in the order fmt says (NHWC for 4-D inputs unless told) */
    char name[RKNN_MAX_NAME_LEN];
    uint32_t n_elems;
    uint32_t size; /* bytes of one tensor of `type` */
    rknn_tensor_format fmt;
    rknn_tensor_type type;
} rknn_tensor_attr;

typedef struct _rknn_input_range {
    uint32_t index;        /* set by the caller before a query */
    uint32_t shape_number; /* 0 for a static input */
    rknn_tensor_format fmt;
    char name[RKNN_MAX_NAME_LEN];
    uint32_t dyn_range[RKNN_MAX_DYNAMIC_SHAPE_NUM][RKNN_MAX_DIMS];
    uint32_t n_dims;
} rknn_input_range;

typedef struct _rknn_sdk_version {
    char api_version[256];
    char drv_version[256];
} rknn_sdk_version;

typedef struct _rknn_input {
    uint32_t index;
    void* buf;
    uint32_t size;        /* bytes at buf */
    uint8_t pass_through; /* 0: the runtime converts type and layout */
    rknn_tensor_type type;
    rknn_tensor_format fmt; /* NCHW 0, NHWC 1 or UNDEFINED 3 */
} rknn_input;

typedef struct _rknn_output {
    uint8_t want_float;  /* 1: float32 results */
    uint8_t is_prealloc; /* 1: buf is the caller's */
    uint32_t index;
    void* buf;
    uint32_t size; /* bytes at buf */
} rknn_output;

typedef struct _rknn_init_extend {
    rknn_context ctx;
    int32_t real_model_offset;
    uint32_t real_model_size;
    uint8_t reserved[120];
} rknn_init_extend;

typedef struct _rknn_run_extend {
    uint64_t frame_id;
    int32_t non_block;
    int32_t timeout_ms;
    int32_t fence_fd;
} rknn_run_extend;

typedef struct _rknn_output_extend {
    uint64_t frame_id;
} rknn_output_extend;

/*
 * The calls. Each returns RKNN_SUCC or a negative code: besides those listed at each call, every call
 * returns RKNN_ERR_CTX_INVALID for an unknown or destroyed context, RKNN_ERR_MALLOC_FAIL when memory runs
 * out, and the code of a fault rule of the model file that fires for it.
 * Threads: any number of threads may call the runtime, but each context is used by one thread at a time
 * (the runtime takes no lock for a context's own state); give each thread its own via rknn_dup_context.
 * Fork: a child made by fork() does not inherit the parent's contexts (calls on them return
 * RKNN_ERR_CTX_INVALID there) nor its busy cores; a context it makes with rknn_init runs at once.
 */

/*
 * Loads the model file's `size` bytes at `model`, which stay the caller's, and stores a new context in
 * *context. RKNN_ERR_PARAM_INVALID: null pointer or no bytes; RKNN_ERR_MODEL_INVALID: a file it cannot
 * use. On failure it prints one line on standard error saying why. `flag` and `extend` are ignored.
 */
int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag, rknn_init_extend* extend);

/*
 * Stores in *context_out a new context on the model of *context_in, sharing its cores and fault counters
 * but nothing it was given (inputs, shapes, core mask, custom operators). RKNN_ERR_PARAM_INVALID: null.
 */
int rknn_dup_context(rknn_context* context_in, rknn_context* context_out);

/* Releases the context and the output buffers the runtime allocated for it; the handle is never reused. */
int rknn_destroy(rknn_context context);

/*
 * Fills the caller's record `info` of `size` bytes that `cmd` asks for; attribute and range records carry
 * their `index`. RKNN_ERR_PARAM_INVALID: null info, unknown cmd, small size; RKNN_ERR_INPUT_INVALID /
 * OUTPUT_INVALID: index out of range; RKNN_ERR_SHAPE_INVALID: current output of unusable input shapes.
 */
int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size);

/*
 * Converts and copies the inputs before it returns; the buffers stay the caller's. All or none are set:
 * RKNN_ERR_INPUT_INVALID for a bad or repeated index, type, format or a size that does not match the
 * current shape; RKNN_ERR_PARAM_INVALID for a bad count or a null buf.
 */
int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]);

/*
 * Sets every input's shape (n_inputs is their count), each read from `dims` in its `fmt`; inputs whose
 * shape changes and the last run's outputs are dropped. RKNN_ERR_SHAPE_INVALID: a shape the input does
 * not list; RKNN_ERR_INPUT_INVALID: bad or repeated index; RKNN_ERR_PARAM_INVALID: bad count or n_dims.
 */
int rknn_set_input_shapes(rknn_context context, uint32_t n_inputs, rknn_tensor_attr attr[]);

/* Chooses the cores this context's later runs take. RKNN_ERR_DEVICE_UNMATCH: a core the model lacks. */
int rknn_set_core_mask(rknn_context context, rknn_core_mask core_mask);

/*
 * Computes the outputs of the inputs set, blocking until the context's cores are free and the simulated
 * NPU time has passed. RKNN_ERR_INPUT_INVALID: an input not set; RKNN_ERR_OP_UNSUPPORTED: unregistered
 * custom operator; RKNN_ERR_SHAPE_INVALID: shapes the graph cannot use; RKNN_ERR_FAIL: custom op failed.
 */
int rknn_run(rknn_context context, rknn_run_extend* extend);

/*
 * Copies the last successful run's outputs as float32. is_prealloc 1: buf is the caller's and must hold
 * the output; is_prealloc 0: the runtime allocates buf, sets size and owns it until rknn_outputs_release
 * or rknn_destroy. RKNN_ERR_OUTPUT_INVALID: no successful run, bad index, small buf; PARAM_INVALID: null.
 */
int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                     rknn_output_extend* extend);

/*
 * Frees the buffers rknn_outputs_get allocated for these records and clears their buf; preallocated ones
 * (is_prealloc 1) stay the caller's, untouched. RKNN_ERR_PARAM_INVALID: a bad count.
 */
int rknn_outputs_release(rknn_context context, uint32_t n_ouputs, rknn_output outputs[]);

#ifdef __cplusplus
}
#endif

#endif /* VUSK_SIM_RKNN_API_H */
