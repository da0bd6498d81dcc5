/* The simulated runtime's extras for tests: call trace, run gate, last load error, call names, totals. */
#ifndef VUSK_SIM_RKNN_SIM_H
#define VUSK_SIM_RKNN_SIM_H

/*
 * Only the simulated runtime exports these; tests reach them from C++ directly
 * and from Python through ctypes. The trace is process-wide, one line per event,
 * each line ending in '\n':
 *
 *   init ctx=<id> priority=<p>       rknn_init made a context; p is high (the runtime's default,
 *                                    nice -19 on a board) or normal (RKNN_FLAG_DISABLE_PROC_HIGH_PRIORITY)
 *   dup ctx=<id> from=<id>           rknn_dup_context made a context
 *   core_mask ctx=<id> mask=<mask>   rknn_set_core_mask succeeded (mask in decimal)
 *   register ctx=<id> op=<type>      rknn_register_custom_ops registered an operator
 *   wait ctx=<id> core=<c>[+<c>...]  rknn_run found the cores it takes busy and waits for them (an
 *                                    automatic mask under "auto_core": "idle" lists every core it may
 *                                    take, all busy; otherwise the cores it chose)
 *   run ctx=<id> core=<c>[+<c>...]   rknn_run started computing on these cores (ascending)
 *   destroy ctx=<id>                 rknn_destroy released a context
 *   set_shapes ctx=<id>              rknn_set_input_shapes set the inputs' shapes
 *   mem_create ctx=<id> mem=<m> size=<bytes>      rknn_create_mem made a memory
 *   mem_bind ctx=<id> mem=<m> input=<i>           rknn_set_io_mem bound it to input i
 *   mem_bind ctx=<id> mem=<m> output=<i>          ... or to output i
 *   mem_sync ctx=<id> mem=<m> mode=to_device      rknn_mem_sync copied the CPU's view to the NPU's
 *   mem_sync ctx=<id> mem=<m> mode=from_device    ... or the NPU's view to the CPU's (BIDIRECTIONAL
 *                                                 gives the line of the way it went)
 *   mem_destroy ctx=<id> mem=<m>                  rknn_destroy_mem freed a memory (rknn_destroy frees
 *                                                 the memories left without lines of their own)
 *
 * Context and memory ids start at 1 and are never reused within a process. The trace keeps
 * the newest lines once it would pass 256 KiB (about 15,000 lines), dropping the
 * oldest half, so a long-running process does not grow without bound.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Copies the trace as text into buf (at most cap - 1 bytes and a NUL) and returns
 * the length of the whole trace, so a call with cap 0 asks for the size.
 */
size_t rknn_sim_trace(char* buf, size_t cap);

/* Empties the trace. */
void rknn_sim_trace_clear(void);

/*
 * Closes (1) or opens (0) the run gate. While it is closed, rknn_run records its
 * "run" line, holds its cores and then waits until the gate opens before it
 * computes, so a test can see which runs have started without timing anything.
 * A child made by fork() starts with the gate open, whatever the parent's was.
 */
void rknn_sim_set_gate(int closed);

/*
 * Why the calling thread's last rknn_init failed, for example which field of the
 * model file is wrong: the text of the line "rknn_init: <reason>" it printed on
 * standard error. Empty after a successful rknn_init. Valid until the next
 * rknn_init on the same thread.
 */
const char* rknn_sim_last_error(void);

/*
 * The runtime calls a fault rule's "call" may name, one per line, separated by
 * '\n' (no line end after the last). Static storage; any thread may call it.
 */
const char* rknn_sim_call_names(void);

/*
 * Running totals of the process (a child made by fork() starts from the parent's), for benchmarks that
 * count host CPU as a board would spend it: there the host time is the CPU's, and the work the simulator
 * does for a run is the NPU's. A board's host CPU is then about the process's CPU time - sim_cpu_ns +
 * host_time_ns.
 */
typedef struct _rknn_sim_totals {
    unsigned long long host_time_ns; /* host time charged by rknn_inputs_set, rknn_outputs_get,
                                        rknn_set_io_mem, rknn_set_input_shapes and rknn_mem_sync */
    unsigned long long sim_cpu_ns;   /* CPU time the simulator used inside those calls and rknn_run:
                                        work a board does within that host time, on the NPU or in
                                        its caches */
} rknn_sim_totals;

/*
 * Stores the totals so far in *totals (null: stores nothing); any thread may call it. sim_cpu_ns counts
 * from the first call of this function on, since reading a thread's CPU clock costs a system call that
 * processes which never ask should not pay.
 */
void rknn_sim_get_totals(rknn_sim_totals* totals);

#ifdef __cplusplus
}
#endif

#endif /* VUSK_SIM_RKNN_SIM_H */
