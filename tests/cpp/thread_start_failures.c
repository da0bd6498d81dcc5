/* Makes pthread_create fail on demand, for tests of what a program does when no thread can be started
 * (RLIMIT_NPROC does not bind root, which CI runs as). It stands in front of the real pthread_create:
 * preloaded into a program (LD_PRELOAD) or linked into a test executable, it passes every call through
 * until armed. Any thread may call these. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static long starts_left = -1; /* starts still allowed; negative: every one. Used atomically. */
static long starts_refused;   /* calls refused so far. Used atomically. */
static create_fn real_create; /* the next pthread_create after this one, found on first use */

/* The next `starts` thread starts succeed, and every one after them fails with EAGAIN, as when a process
 * reaches its thread limit; a negative count lets every start through again. */
void thread_starts_fail_after(long starts) { __atomic_store_n(&starts_left, starts, __ATOMIC_SEQ_CST); }

/* How many thread starts were refused since the program began. */
long thread_starts_refused(void) { return __atomic_load_n(&starts_refused, __ATOMIC_SEQ_CST); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    long left = __atomic_load_n(&starts_left, __ATOMIC_SEQ_CST);
    while (left >= 0) {
        if (left == 0) {
            __atomic_add_fetch(&starts_refused, 1, __ATOMIC_SEQ_CST);
            return EAGAIN;
        }
        if (__atomic_compare_exchange_n(&starts_left, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    create_fn real = __atomic_load_n(&real_create, __ATOMIC_ACQUIRE);
    if (real == NULL) {
        real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
        if (real == NULL) return EAGAIN;
        __atomic_store_n(&real_create, real, __ATOMIC_RELEASE);
    }
    return real(thread, attr, start, arg);
}
