// TarnwickService: the background service that runs the proxy engine.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <glib-unix.h>

#include "platform/Identity.h"
#include "platform/MainLoop.h"
#include "platform/RunningService.h"
#include "service/CommandLine.h"
#include "service/RouteCheck.h"
#include "service/TWTarnwickServiceAppDelegate.h"

using namespace Tarnwick;

namespace {

gboolean terminateOnSignal(gpointer data) {
  static_cast<TWTarnwickServiceAppDelegate*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

gboolean reloadOnSignal(gpointer data) {
  auto* delegate = static_cast<TWTarnwickServiceAppDelegate*>(data);
  delegate->log("SIGHUP: the settings are read again.");
  delegate->handleReloadSettingsNotification();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  const ServiceCommandLine commandLine = parseServiceCommandLine(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (commandLine.action) {
    case ServiceCommandLine::Action::Help: std::fputs(serviceUsage().c_str(), stdout); return 0;
    case ServiceCommandLine::Action::Version: std::fputs(serviceVersionText().c_str(), stdout); return 0;
    case ServiceCommandLine::Action::Refused:
      std::fprintf(stderr, "TarnwickService: %s\n\n%s", commandLine.problem.c_str(), serviceUsage().c_str());
      return kUsageExitStatus;
    case ServiceCommandLine::Action::Check:
    case ServiceCommandLine::Action::Serve: break;
  }

  // A fixed threshold: large blocks (request bodies of a few MiB) always come
  // from the system and go back to it when freed. Left to adapt, the
  // threshold rises after the first such block is freed, later ones come from
  // the worker threads' arenas, and each arena keeps what it once held: the
  // service grew with every load that carried uploads.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The error log and every file of ours are the user's alone.
  umask(077);
  signal(SIGPIPE, SIG_IGN);
  if (commandLine.action == ServiceCommandLine::Action::Check) {
    const int status = runRouteCheck(commandLine.checkURL);
    std::fflush(nullptr);
    _exit(status);
  }
  // "restart" relies on the default action of SIGUSR1.
  signal(SIGUSR1, SIG_DFL);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);

  std::string problem;
  switch (claimBusName(kServiceBundleIdentifier, &problem)) {
    case BusNameClaim::Taken:
      std::fprintf(stderr, "Tarnwick service: another instance owns %s already; this one exits.\n",
                   kServiceBundleIdentifier);
      return 1;
    case BusNameClaim::Failed:
      std::fprintf(stderr, "Tarnwick service: could not claim %s (%s); running anyway.\n", kServiceBundleIdentifier,
                   problem.c_str());
      break;
    case BusNameClaim::Owned:
    case BusNameClaim::NoBus:  // the notification center has said so on stderr
      break;
  }

  std::shared_ptr<TWTarnwickServiceAppDelegate> delegate = TWTarnwickServiceAppDelegate::create();
  g_unix_signal_add(SIGTERM, terminateOnSignal, delegate.get());
  g_unix_signal_add(SIGINT, terminateOnSignal, delegate.get());
  // The daemon's convention, and the only reload there is without a session bus.
  g_unix_signal_add(SIGHUP, reloadOnSignal, delegate.get());
  MainLoop::postToMainThread([delegate] { delegate->applicationDidFinishLaunching(); });
  MainLoop::run();
  delegate->applicationWillTerminate();

  // Engine threads may still run: leave without static destructors, which
  // would pull their objects away under them. Log and bus are flushed.
  std::fflush(nullptr);
  _exit(0);
}
