/*
 * Runs, stops and feeds GLib's default main context. runningLoop and quitPending, both under
 * loopMutex, let quit reach a loop that is running or leave word for one that has not started.
 * Posted work travels as a heap-allocated function owned by its GLib source.
 */
#include "platform/MainLoop.h"

#include <atomic>

#include <glib.h>

#include "platform/sync/Mutex.h"

namespace Tarnwick {

namespace {

Mutex loopMutex;
GMainLoop* runningLoop GUARDED_BY(loopMutex) = nullptr;
bool quitPending GUARDED_BY(loopMutex) = false;

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void MainLoop::run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    MutexLock lock(loopMutex);
    // An early quit is used up here, so a later run blocks normally.
    if (quitPending) {
      quitPending = false;
      g_main_loop_unref(loop);
      return;
    }
    runningLoop = loop;
  }
  g_main_loop_run(loop);
  {
    MutexLock lock(loopMutex);
    runningLoop = nullptr;
    quitPending = false;
  }
  g_main_loop_unref(loop);
}

void MainLoop::quit() {
  MutexLock lock(loopMutex);
  if (runningLoop)
    g_main_loop_quit(runningLoop);
  else
    quitPending = true;
}

void MainLoop::postToMainThread(std::function<void()> work) {
  // An idle source rather than g_main_context_invoke, which would run the
  // work inline when called on the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // GLib calls deletePosted when the source goes, whether or not it ran, so the function is freed
  // once.
  g_source_set_callback(source, runPosted, new std::function<void()>(std::move(work)), deletePosted);
  g_source_attach(source, nullptr);  // wakes the context up
  g_source_unref(source);
}

}  // namespace Tarnwick
