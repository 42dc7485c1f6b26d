#include "platform/MainLoop.h"

#include <atomic>
#include <mutex>

#include <glib.h>

namespace Tarnwick {

namespace {

std::mutex loopMutex;
GMainLoop* runningLoop = nullptr;  // GUARDED_BY(loopMutex)
bool quitPending = false;          // GUARDED_BY(loopMutex)

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void MainLoop::run() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    if (quitPending) {
      quitPending = false;
      g_main_loop_unref(loop);
      return;
    }
    runningLoop = loop;
  }
  g_main_loop_run(loop);
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    runningLoop = nullptr;
    quitPending = false;
  }
  g_main_loop_unref(loop);
}

void MainLoop::quit() {
  std::lock_guard<std::mutex> lock(loopMutex);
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
  g_source_set_callback(source, runPosted, new std::function<void()>(std::move(work)), deletePosted);
  g_source_attach(source, nullptr);  // wakes the context up
  g_source_unref(source);
}

}  // namespace Tarnwick
