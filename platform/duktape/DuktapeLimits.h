/* Limits of one Duktape heap: a cap on the memory it may allocate and a
 * deadline on the monotonic clock after which running code is stopped with a
 * RangeError. One TwDukLimits belongs to one heap and lives as long as it. */
#ifndef TW_DUKTAPE_LIMITS_H
#define TW_DUKTAPE_LIMITS_H

#include <stddef.h>
#include <stdint.h>

#include "duktape.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct TwDukLimits {
  size_t memoryCap;    /* bytes the heap may hold at once */
  size_t memoryInUse;  /* bytes it holds now */
  int64_t deadlineNs;  /* CLOCK_MONOTONIC; 0 means none */
  int memoryExhausted; /* set once an allocation was refused */
  int timedOut;        /* set once the deadline stopped the code */
  /* Asked at every deadline check; non-zero stops the code as the deadline
   * does, and sets `stopped`. NULL: never. */
  int (*stopRequested)(void* data);
  void* stopData;
  int stopped;
} TwDukLimits;

/* Nanoseconds of CLOCK_MONOTONIC. */
int64_t tw_duk_monotonic_ns(void);

/* A heap whose allocations and run time are bounded by `limits`; NULL when
 * not even the heap fits. REQUIRES: limits outlives the heap. */
duk_context* tw_duk_create_heap(TwDukLimits* limits);

#if defined(__cplusplus)
}
#endif

#endif /* TW_DUKTAPE_LIMITS_H */
