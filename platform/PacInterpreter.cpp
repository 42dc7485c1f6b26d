/*
 * Runs one script in a heap of its own and copies the answer, or the error's text, out before the
 * heap goes. runFindProxyForURL sets the limits and enters runJob through duk_safe_call, which
 * turns a Duktape error into a value on the stack. runJob installs the native functions, then the
 * helper script, then the PAC script, and finally calls FindProxyForURL. The limits structure is
 * shared with the heap for its whole life: the caller sets deadlines in it and reads back why a
 * script was stopped.
 */
#include "platform/PacInterpreter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "DuktapeLimits.h"
#include "platform/PacException.h"
#include "platform/PacHelperScript.h"

// Duktape reports errors by longjmp. Every function below that calls the
// Duktape API while Duktape may throw keeps no C++ object with a destructor
// alive across those calls.

namespace Tarnwick {

namespace {

// The first IPv4 address of `host` in dotted form; false when there is none.
bool resolveIPv4(const char* host, char (&address)[INET_ADDRSTRLEN]) {
  // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid; the socket type
  // keeps an address from being listed once per type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  bool ok = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, address, sizeof address) !=
            nullptr;
  freeaddrinfo(found);
  return ok;
}

// The first IPv4 address of an interface that is up and not the loopback.
bool ownIPv4(char (&address)[INET_ADDRSTRLEN]) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = false;
  for (ifaddrs* it = list; it && !ok; it = it->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    ok = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, address, sizeof address);
  }
  freeifaddrs(list);
  return ok;
}

// Converting the argument may run script code and throw, so the buffer is a plain array. A name
// that does not resolve gives null, not an error. The returned 1 tells Duktape that the top of the
// stack is the result.
duk_ret_t dnsResolveFunction(duk_context* ctx) {
  const char* host = duk_to_string(ctx, 0);
  char address[INET_ADDRSTRLEN];
  if (resolveIPv4(host, address))
    duk_push_string(ctx, address);
  else
    duk_push_null(ctx);
  return 1;
}

duk_ret_t myIpAddressFunction(duk_context* ctx) {
  char address[INET_ADDRSTRLEN];
  duk_push_string(ctx, ownIPv4(address) ? address : "127.0.0.1");
  return 1;
}

bool matches(const char* text, size_t textLength, const char* pattern, size_t patternLength) {
  // Greedy with one back-track point: the last "*" seen.
  size_t t = 0, p = 0, starP = SIZE_MAX, starT = 0;
  while (t < textLength) {
    if (p < patternLength && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t, ++p;
    } else if (p < patternLength && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != SIZE_MAX) {
      // The last "*" takes one more character and matching resumes after it. For "aab" against
      // "*ab", the "*" first takes nothing, "a" matches and "b" fails on the second "a"; the "*"
      // then takes the first "a", and "ab" matches the rest.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == '*') ++p;
  // Trailing "*" have been skipped, as they match nothing too; other pattern characters left over
  // mean no match.
  return p == patternLength;
}

duk_ret_t shExpMatchFunction(duk_context* ctx) {
  duk_size_t textLength = 0, patternLength = 0;
  const char* text = duk_to_lstring(ctx, 0, &textLength);
  const char* pattern = duk_to_lstring(ctx, 1, &patternLength);
  duk_push_boolean(ctx, matches(text, textLength, pattern, patternLength));
  return 1;
}

// Plain pointers to the caller's strings, so that runJob has nothing to destroy when an error
// jumps out of it. The strings must outlive the duk_safe_call.
struct Job {
  const std::string* script;
  const std::string* url;
  const std::string* host;
};

// Runs protected (duk_safe_call): any error ends up on the stack.
duk_ret_t runJob(duk_context* ctx, void* data) {
  const Job* job = static_cast<const Job*>(data);
  const duk_function_list_entry natives[] = {{"dnsResolve", dnsResolveFunction, 1},
                                             {"myIpAddress", myIpAddressFunction, 0},
                                             {"shExpMatch", shExpMatchFunction, 2},
                                             {nullptr, nullptr, 0}};
  // The natives go in first, so that code of the helper script can call them.
  duk_push_global_object(ctx);
  duk_put_function_list(ctx, -1, natives);
  duk_pop(ctx);
  duk_eval_string_noresult(ctx, kPacHelperScript);

  duk_push_string(ctx, "PAC script");
  // Takes the file name from the stack and leaves the compiled program as a function. Calling it
  // runs the script's top level, which is what defines FindProxyForURL; its own value is dropped.
  duk_compile_lstring_filename(ctx, 0, job->script->data(), job->script->size());
  duk_call(ctx, 0);
  duk_pop(ctx);

  duk_get_global_string(ctx, "FindProxyForURL");
  if (!duk_is_function(ctx, -1)) duk_type_error(ctx, "the script defines no function FindProxyForURL");
  duk_push_lstring(ctx, job->url->data(), job->url->size());
  duk_push_lstring(ctx, job->host->data(), job->host->size());
  duk_call(ctx, 2);
  // The result is not converted: undefined or null would otherwise become a text and pass for an
  // answer.
  if (!duk_is_string(ctx, -1)) duk_type_error(ctx, "FindProxyForURL returned no text");
  return 1;
}

// How long the script's finalizers may run when its heap is destroyed.
constexpr std::chrono::milliseconds kFinalizerTime{100};

int abandonedCheck(void* data) { return static_cast<const std::atomic<bool>*>(data)->load() ? 1 : 0; }

struct HeapDestroyer {
  void operator()(duk_context* ctx) const { duk_destroy_heap(ctx); }
};

}  // namespace

bool shellExpressionMatches(const std::string& text, const std::string& pattern) {
  return matches(text.data(), text.size(), pattern.data(), pattern.size());
}

std::string runFindProxyForURL(const std::string& script, const std::string& url, const std::string& host,
                               const PacLimits& limits) {
  TwDukLimits heapLimits{};
  heapLimits.memoryCap = limits.memoryBytes;
  if (limits.abandoned) {
    heapLimits.stopRequested = abandonedCheck;
    heapLimits.stopData = const_cast<std::atomic<bool>*>(limits.abandoned);
  }
  // Declared after `heapLimits`, so the heap is destroyed first, on a throw as well, while the
  // limits it points to still exist.
  std::unique_ptr<duk_context, HeapDestroyer> heap(tw_duk_create_heap(&heapLimits));
  if (!heap) throw PacException("no memory for the PAC interpreter");
  // Set after the heap is made, so its creation does not count against the script's run time.
  heapLimits.deadlineNs = tw_duk_monotonic_ns() + std::chrono::nanoseconds(limits.runTime).count();

  Job job{&script, &url, &host};
  duk_context* ctx = heap.get();
  // No arguments and one result: success or not, exactly one value is on the stack afterwards, the
  // answer or the error.
  const bool ok = duk_safe_call(ctx, runJob, &job, 0, 1) == DUK_EXEC_SUCCESS;
  duk_size_t length = 0;
  // The safe variant copes with an error object whose own conversion to text throws. The text
  // belongs to the heap, hence the copy into `result`.
  const char* text = duk_safe_to_lstring(ctx, -1, &length);
  const bool tooLong = ok && length > limits.maxResultBytes;
  std::string result(text && !tooLong ? text : "", text && !tooLong ? length : 0);
  // Copied now, because the fields are reset below for the finalizers.
  const bool timedOut = heapLimits.timedOut, memoryExhausted = heapLimits.memoryExhausted;
  const bool stopped = heapLimits.stopped;
  // The script's finalizers run when the heap goes; they get a deadline of
  // their own, or one that loops would keep this thread forever.
  heapLimits.timedOut = 0;
  heapLimits.stopped = 0;
  heapLimits.stopRequested = nullptr;
  heapLimits.deadlineNs = tw_duk_monotonic_ns() + std::chrono::nanoseconds(kFinalizerTime).count();
  if (tooLong)
    throw PacException("the PAC script returned " + std::to_string(length) + " bytes, more than the " +
                       std::to_string(limits.maxResultBytes) + " allowed");
  // A finished answer counts even if the request was abandoned meanwhile. After a failure the
  // limits are tested before the error text, which would not name the limit that was hit.
  if (ok) return result;
  if (stopped) throw PacException(kPacAbandonedText);
  if (timedOut) throw PacException("the PAC script ran longer than " + std::to_string(limits.runTime.count()) + " ms");
  if (memoryExhausted)
    throw PacException("the PAC script needed more than " + std::to_string(limits.memoryBytes >> 20) +
                       " MiB of memory");
  throw PacException(result);
}

}  // namespace Tarnwick
