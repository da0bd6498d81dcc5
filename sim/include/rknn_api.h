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
 *                                   an unknown query command, an empty or unnamed custom operator, a
 *                                   memory this context did not make (or destroyed), a sync mode outside
 *                                   the three, the normal I/O calls on a context with memory bound
 *   RKNN_ERR_MODEL_INVALID     -6   the model file cannot be parsed or is inconsistent
 *   RKNN_ERR_CTX_INVALID       -7   an unknown or destroyed context
 *   RKNN_ERR_INPUT_INVALID     -8   an input index, type, format or byte count that does not fit, or
 *                                   rknn_run with an input not set since its shape last changed (or
 *                                   with memory bound, an input without memory); input memory whose
 *                                   attribute or size does not fit
 *   RKNN_ERR_OUTPUT_INVALID    -9   an output index or buffer that does not fit, or outputs asked for
 *                                   when the last run did not succeed; output memory whose attribute or
 *                                   size does not fit
 *   RKNN_ERR_DEVICE_UNMATCH   -10   a core mask naming a core the model does not have
 *   RKNN_ERR_INCOMPATILE_OPTIMIZATION_LEVEL_VERSION -12 not used
 *   RKNN_ERR_TARGET_PLATFORM_UNMATCH -13 not used
 *   RKNN_ERR_OP_UNSUPPORTED   -14   the graph uses a custom operator not registered on the context
 *   RKNN_ERR_SHAPE_INVALID    -15   a shape the input does not list, or input shapes the graph cannot
 *                                   combine (rknn_run, current output attribute query), or memory bound
 *                                   on a model with dynamic-shape inputs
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
    RKNN_QUERY_NATIVE_INPUT_ATTR = 8,
    RKNN_QUERY_NATIVE_OUTPUT_ATTR = 9,
    RKNN_QUERY_NATIVE_NHWC_OUTPUT_ATTR = 11,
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

/*
 * How a tensor's values are quantised. Affine asymmetric: real = (code - zp) * scale. The simulator reports
 * NONE or AFFINE_ASYMMETRIC, never dynamic fixed point.
 */
typedef enum _rknn_tensor_qnt_type {
    RKNN_TENSOR_QNT_NONE = 0,
    RKNN_TENSOR_QNT_DFP = 1,
    RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC = 2,
    RKNN_TENSOR_QNT_MAX
} rknn_tensor_qnt_type;

/* Which way rknn_mem_sync moves a memory's bytes between the CPU's view and the NPU's. */
typedef enum _rknn_mem_sync_mode {
    RKNN_MEMORY_SYNC_TO_DEVICE = 0x1,   /* after the CPU wrote: the NPU sees the CPU's bytes */
    RKNN_MEMORY_SYNC_FROM_DEVICE = 0x2, /* before the CPU reads: the CPU sees what the NPU wrote */
    RKNN_MEMORY_SYNC_BIDIRECTIONAL = 0x3,
} rknn_mem_sync_mode;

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
    rknn_tensor_qnt_type qnt_type; /* NONE, or AFFINE_ASYMMETRIC for a tensor the model quantises */
    int8_t fl;                     /* 0: no dynamic fixed point */
    int32_t zp;                    /* affine: the code of 0.0; NONE: 0 */
    float scale;                   /* affine: the real step of one code; NONE: 1 */
    uint32_t w_stride;             /* 4-D: pixels from one row's start to the next in memory; else 0 */
    uint32_t size_with_stride;     /* bytes of one tensor of `type` with its rows w_stride apart */
    uint8_t pass_through;          /* 0 */
    uint32_t h_stride;             /* 4-D: rows per image in memory (the height); else 0 */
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
    uint8_t pass_through; /* 0: the runtime converts type and layout, normalises and quantises; 1: buf holds
                             the native type's values (a quantised input's codes) in the native layout */
    rknn_tensor_type type;
    rknn_tensor_format fmt; /* NCHW 0, NHWC 1 or UNDEFINED 3 */
} rknn_input;

typedef struct _rknn_output {
    uint8_t want_float;  /* 1: float32 results (a quantised output dequantised); 0: the native type's (a
                            quantised output's codes, one byte each) */
    uint8_t is_prealloc; /* 1: buf is the caller's */
    uint32_t index;
    void* buf;
    uint32_t size; /* bytes at buf */
} rknn_output;

/*
 * Memory the runtime allocated with rknn_create_mem, for rknn_set_io_mem. The fields are the runtime's,
 * for the caller to read: the runtime keeps its own copy of each, so changing one changes nothing.
 */
typedef struct _rknn_tensor_mem {
    void* virt_addr;    /* the CPU's view: `size` bytes, aligned to 64 */
    uint64_t phys_addr; /* 0: the simulator has no device addresses */
    int32_t fd;         /* -1: the simulator shares no file descriptor */
    int32_t offset;     /* 0 */
    uint32_t size;      /* bytes at virt_addr */
    uint32_t flags;     /* 0 */
    void* priv_data;    /* null */
} rknn_tensor_mem;

/*
 * rknn_init flags. Without RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY the runtime raises the whole process's
 * priority (nice -19) when it loads a model; with it the process keeps its own. The simulator changes no
 * priority and records which was asked for in its trace. (The value is this header's own.)
 */
#define RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY 0x00000400u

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
 * The memory calls (rknn_create_mem, rknn_destroy_mem, rknn_set_io_mem, rknn_mem_sync) are calls on
 * their context like the others: one thread at a time. Any thread may read or write a memory's
 * virt_addr meanwhile: runs and other calls never touch it, only rknn_mem_sync FROM_DEVICE does.
 * Fork: a child made by fork() does not inherit the parent's contexts (calls on them return
 * RKNN_ERR_CTX_INVALID there) nor its busy cores; a context it makes with rknn_init runs at once. The
 * parent's memories stay allocated in the child, so their virt_addr stays readable there, but calls on
 * them return RKNN_ERR_CTX_INVALID and they are never freed in the child.
 *
 * Host time: a model file may give what rknn_inputs_set and rknn_outputs_get cost a board's CPU (per
 * byte given, per float32 element fetched). Those calls then return no earlier than that time after they
 * were entered: the runtime's own work counts toward it, and the rest is waited out without using CPU.
 * A quantised output's codes (want_float 0) cost a copy instead: 0.1 ns per byte, a memory copy at 10 GB/s.
 * Runs through bound memory (rknn_set_io_mem) have no host time (the NPU converts), except float32 memory
 * bound to a quantised output: the CPU dequantises it within rknn_run, at the per-element rate.
 *
 * Quantisation: a model file's int8 or uint8 tensor may be quantised with a scale S and zero point Z
 * (real = (code - Z) * S). A value r becomes the code clamp(round(r / S) + Z), rounding to nearest with
 * ties away from zero, saturated to the type. An input's values (pass_through 0) are first normalised,
 * (x - mean) / std, with the model file's mean and std (default 0 and 1, one value or one per channel),
 * then quantised; the graph computes with each code's real value. Its codes (pass_through 1, or memory of
 * the model's type) are taken as they are. Each computed value of a quantised output becomes its code.
 */

/*
 * Loads the model file's `size` bytes at `model`, which stay the caller's, and stores a new context in
 * *context. RKNN_ERR_PARAM_INVALID: null pointer or no bytes; RKNN_ERR_MODEL_INVALID: a file it cannot
 * use. On failure it prints one line on standard error saying why. Of `flag` only
 * RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY is read (recorded, not applied); `extend` is ignored.
 */
int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag, rknn_init_extend* extend);

/*
 * Stores in *context_out a new context on the model of *context_in, sharing its cores and fault counters
 * but nothing it was given (inputs, shapes, core mask, custom operators). RKNN_ERR_PARAM_INVALID: null.
 */
int rknn_dup_context(rknn_context* context_in, rknn_context* context_out);

/*
 * Releases the context, the output buffers the runtime allocated for it and the memories made on it that
 * were not destroyed (their virt_addr is then invalid); the handle is never reused.
 */
int rknn_destroy(rknn_context context);

/*
 * Fills the caller's record `info` of `size` bytes that `cmd` asks for; attribute and range records carry
 * their `index`. RKNN_ERR_PARAM_INVALID: null info, unknown cmd, small size; RKNN_ERR_INPUT_INVALID /
 * OUTPUT_INVALID: index out of range; RKNN_ERR_SHAPE_INVALID: current output of unusable input shapes.
 * A quantised tensor's attributes have qnt_type AFFINE_ASYMMETRIC with its zp and scale; any other's
 * qnt_type NONE, zp 0 and scale 1. Every attribute has fl 0 and pass_through 0.
 * INPUT_ATTR (1): the input as the model keeps it, with w_stride, h_stride and size_with_stride of that
 * layout when it is 4-D (w_stride the model file's, the width when it gives none).
 * The native queries (8, 9, 11) name an unnamed tensor "input_<i>" or "output_<i>" (the others leave its
 * name empty), so that rknn_set_io_mem can tell an unnamed input from an unnamed output at the same index.
 * NATIVE_INPUT_ATTR (8): what input memory must hold: the model's type (UINT8 is accepted too). A 4-D bool
 * or int64 input as NCHW: dims [n, c, h, w] (an NHWC model's transposed, an NCHW or undefined one's as
 * kept), rows never padded: w_stride = w, h_stride = h, size_with_stride = size. Another 4-D
 * input of 1, 3 or 4 channels (and one of int16, uint16, int32 or uint32) as NHWC (dims
 * [n, h, w, c], whatever the model keeps) with rows w_stride pixels apart and h_stride = h;
 * size_with_stride = n * h * w_stride * c * type size. A 4-D input of any other channel count as NC1HWC2:
 * dims [n, c1, h, w, c2], c2 the channels of 16 bytes (16 for 8-bit types, 8 for float16, 4 for float32,
 * which a board's NPU never keeps and which is given 16-byte blocks like the others), c1 = ceil(c / c2),
 * n_elems and size counting the padding channels, w_stride = w, h_stride = h. Other ranks: fmt UNDEFINED,
 * w_stride and h_stride 0, size_with_stride = size.
 * NATIVE_OUTPUT_ATTR (9): what output memory receives: a quantised output's codes in its type, any other's
 * type FLOAT32; a 4-D output as NC1HWC2 (dims [n, c1, h, w, c2] of OUTPUT_ATTR's [n, h, w, c], as above),
 * other ranks with OUTPUT_ATTR's dims and fmt, w_stride and h_stride 0.
 * NATIVE_NHWC_OUTPUT_ATTR (11): the same with OUTPUT_ATTR's dims and fmt for every rank.
 */
int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size);

/*
 * Converts and copies the inputs before it returns; the buffers stay the caller's. With pass_through 0 the
 * runtime converts type and layout, normalises and quantises (see Quantisation); with pass_through 1 buf
 * holds size bytes of the model's type in its layout (a quantised input's codes). All or none are set:
 * RKNN_ERR_INPUT_INVALID for a bad or repeated index, type, format or a size that does not match the
 * current shape; RKNN_ERR_PARAM_INVALID for a bad count or a null buf, or memory bound on the context.
 * Takes the model's host time for the bytes given (see Host time).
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
 * With memory bound, every input is read from the NPU's view of its memory and each bound output's
 * float32 values are written to the NPU's view of its memory, within the NPU time; outputs without
 * memory are computed and dropped. RKNN_ERR_INPUT_INVALID: an input without memory.
 */
int rknn_run(rknn_context context, rknn_run_extend* extend);

/*
 * Copies the last successful run's outputs: as float32 with want_float 1 (a quantised output's codes
 * dequantised), a quantised output's codes (one byte each) with want_float 0; other outputs are float32
 * either way. is_prealloc 1: buf is the caller's and must hold
 * the output; is_prealloc 0: the runtime allocates buf, sets size and owns it until rknn_outputs_release
 * or rknn_destroy. RKNN_ERR_OUTPUT_INVALID: no successful run, bad index, small buf; PARAM_INVALID: null,
 * or memory bound on the context. Takes the model's host time for the elements fetched (see Host time).
 */
int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                     rknn_output_extend* extend);

/*
 * Frees the buffers rknn_outputs_get allocated for these records and clears their buf; preallocated ones
 * (is_prealloc 1) stay the caller's, untouched. RKNN_ERR_PARAM_INVALID: a bad count.
 */
int rknn_outputs_release(rknn_context context, uint32_t n_ouputs, rknn_output outputs[]);

/*
 * Memory for zero-copy I/O. Each memory has two views of its `size` bytes, both zeroed when it is made:
 * the CPU's at virt_addr, and the NPU's, which runs read and write. rknn_mem_sync moves the bytes from
 * one view to the other, so a missing sync shows as stale data, as on a board. Cost: a second buffer of
 * `size` bytes per memory and one copy of `size` bytes per sync.
 */

/*
 * Makes a memory of `size` bytes for this context; the runtime owns it until rknn_destroy_mem or
 * rknn_destroy of the context. Returns null, and makes nothing, for an unknown context, a size of 0 or
 * above 512 MiB, no memory left, or a fault rule for rknn_create_mem (whose code is not seen).
 */
rknn_tensor_mem* rknn_create_mem(rknn_context ctx, uint32_t size);

/*
 * Frees a memory this context made; the tensors bound to it lose their memory (the context stays bound:
 * a run then needs new memory for each such input). RKNN_ERR_PARAM_INVALID: null, or no live memory of
 * this context (another context's, or destroyed already; a freed address that a later rknn_create_mem
 * got again is that new memory, as with any freed pointer).
 */
int rknn_destroy_mem(rknn_context ctx, rknn_tensor_mem* mem);

/*
 * Binds a memory of this context to the tensor `attr` names, for every later run, replacing the one bound
 * before. From the first binding on, the context's inputs and outputs go only through memory:
 * rknn_inputs_set and rknn_outputs_get are refused (RKNN_ERR_PARAM_INVALID) until rknn_destroy. The
 * record is read, not kept, and stays the caller's.
 * The tensor: input attr->index when attr->name names that input, output attr->index when it names that
 * output; a name names a tensor when it is the tensor's own or the one the native queries give it
 * ("input_<i>", "output_<i>" for an unnamed one). When it names both (an input and an output of one name
 * at one index, or the empty name with both unnamed) the record is refused as ambiguous. Input memory holds
 * what NATIVE_INPUT_ATTR says: `type` the model's or UINT8, 4-D dims [n, h, w, c] with fmt NHWC and w_stride
 * the native one (0 means the width), or NC1HWC2 dims with the c2 of `type` where that is native (padding
 * channels are not read), or a 4-D bool or int64 input's NCHW dims with fmt NCHW and w_stride 0 or the
 * width (no other layout), other ranks as stored. Where NC1HWC2 is native, NHWC memory ([n, h, w, c], dense)
 * is taken too and converted by the CPU on every run. Memory of the model's type is taken as it is
 * (a quantised input's codes); UINT8 memory for another type holds values, which the NPU normalises and
 * quantises at no host cost; of a quantised input, only a 4-D one of 1, 3 or 4 channels takes UINT8.
 * Output memory gets n_elems values with the output's dims: `type` FLOAT32 (a quantised output's
 * dequantised, charged as host time), or a quantised output's own type for its codes; a 4-D output with
 * fmt NC1HWC2 and the dims NATIVE_OUTPUT_ATTR gives gets blocks with the padding channels zero, and with
 * its own dims the CPU converts it from the blocks on every run. A conversion of a layout is charged to
 * rknn_run as host time, 0.5 ns per byte of the memory's type (a dequantisation includes it).
 * RKNN_ERR_PARAM_INVALID: null mem or attr, a memory this context did not make or destroyed, a record naming
 * no tensor or two; RKNN_ERR_INPUT_INVALID / OUTPUT_INVALID: type, fmt, dims or w_stride that do not fit, or
 * a memory smaller than the tensor (size_with_stride bytes for an input in `type`); RKNN_ERR_SHAPE_INVALID: a
 * model with dynamic-shape inputs (memory would not follow their shapes).
 */
int rknn_set_io_mem(rknn_context ctx, rknn_tensor_mem* mem, rknn_tensor_attr* attr);

/*
 * Copies a memory's bytes between its views: TO_DEVICE (after the CPU wrote, before a run reads) from
 * virt_addr to the NPU's view, FROM_DEVICE (after a run wrote, before the CPU reads) the other way.
 * BIDIRECTIONAL acts as FROM_DEVICE when a run wrote the memory since its last sync, else as TO_DEVICE:
 * the side that wrote last wins, as with caches flushed and invalidated. RKNN_ERR_PARAM_INVALID: null, a
 * memory this context did not make or destroyed, or a mode outside the three.
 */
int rknn_mem_sync(rknn_context context, rknn_tensor_mem* mem, rknn_mem_sync_mode mode);

#ifdef __cplusplus
}
#endif

#endif /* VUSK_SIM_RKNN_API_H */
