/* The simulated runtime's extras for tests: call trace, run gate, last load error and call names. */
#ifndef VUSK_SIM_RKNN_SIM_H
#define VUSK_SIM_RKNN_SIM_H

/*
 * Only the simulated runtime exports these; tests reach them from C++ directly
 * and from Python through ctypes. The trace is process-wide, one line per event,
 * each line ending in '\n':
 *
 *   init ctx=<id>                    rknn_init made a context
 *   dup ctx=<id> from=<id>           rknn_dup_context made a context
 *   core_mask ctx=<id> mask=<mask>   rknn_set_core_mask succeeded (mask in decimal)
 *   register ctx=<id> op=<type>      rknn_register_custom_ops registered an operator
 *   run ctx=<id> core=<c>[+<c>...]   rknn_run started computing on these cores (ascending)
 *   destroy ctx=<id>                 rknn_destroy released a context
 *
 * Context ids start at 1 and are never reused within a process. The trace keeps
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

#ifdef __cplusplus
}
#endif

#endif /* VUSK_SIM_RKNN_SIM_H */
