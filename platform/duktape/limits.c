/* The allocator with a cap and the execution-timeout check of our Duktape
 * build (see CMakeLists.txt). Each block carries its size in a header so
 * that frees and reallocations keep the count exact. */
#include "DuktapeLimits.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef union BlockHeader {
  size_t size;
  max_align_t align; /* keeps the payload aligned as malloc's would be */
} BlockHeader;

int64_t tw_duk_monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static int fits(TwDukLimits* limits, size_t oldSize, size_t newSize) {
  if (newSize > limits->memoryCap || limits->memoryInUse - oldSize > limits->memoryCap - newSize) {
    limits->memoryExhausted = 1;
    return 0;
  }
  return 1;
}

static void* limited_alloc(void* udata, duk_size_t size) {
  TwDukLimits* limits = (TwDukLimits*)udata;
  if (size == 0 || !fits(limits, 0, size)) return NULL;
  BlockHeader* block = malloc(sizeof(BlockHeader) + size);
  if (block == NULL) return NULL;
  block->size = size;
  limits->memoryInUse += size;
  return block + 1;
}

static void limited_free(void* udata, void* ptr) {
  TwDukLimits* limits = (TwDukLimits*)udata;
  if (ptr == NULL) return;
  BlockHeader* block = (BlockHeader*)ptr - 1;
  limits->memoryInUse -= block->size;
  free(block);
}

static void* limited_realloc(void* udata, void* ptr, duk_size_t size) {
  TwDukLimits* limits = (TwDukLimits*)udata;
  if (ptr == NULL) return limited_alloc(udata, size);
  if (size == 0) {
    limited_free(udata, ptr);
    return NULL;
  }
  BlockHeader* block = (BlockHeader*)ptr - 1;
  size_t oldSize = block->size;
  if (!fits(limits, oldSize, size)) return NULL;
  BlockHeader* moved = realloc(block, sizeof(BlockHeader) + size);
  if (moved == NULL) return NULL;
  moved->size = size;
  limits->memoryInUse = limits->memoryInUse - oldSize + size;
  return moved + 1;
}

/* Reached only for errors outside every protected call, which our callers
 * do not make; there is no way to return into Duktape from here. */
static void fatal_handler(void* udata, const char* msg) {
  (void)udata;
  fprintf(stderr, "Tarnwick: fatal error in the PAC interpreter: %s\n", msg ? msg : "");
  fflush(stderr);
  abort();
}

int tw_duk_exec_timeout_check(void* udata) {
  TwDukLimits* limits = (TwDukLimits*)udata;
  if (limits == NULL) return 0;
  if (limits->stopped || (limits->stopRequested != NULL && limits->stopRequested(limits->stopData))) {
    limits->stopped = 1;
    return 1;
  }
  if (limits->deadlineNs == 0) return 0;
  if (limits->timedOut || tw_duk_monotonic_ns() >= limits->deadlineNs) {
    limits->timedOut = 1;
    return 1;
  }
  return 0;
}

duk_context* tw_duk_create_heap(TwDukLimits* limits) {
  return duk_create_heap(limited_alloc, limited_realloc, limited_free, limits, fatal_handler);
}
