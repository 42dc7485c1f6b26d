// Runs the engine alone for the benchmark: one forwarding rule for every
// host, either direct or through one parent proxy, no PAC, no host program.
// Prints "listening <port>" once the listener is up and runs until SIGTERM
// or SIGINT.
//
//   tarnwick-bench-driver --port N [--max-connections N]
//       [--parent HOST:PORT [--user NAME] [--password-file FILE]
//        [--domain NAME] [--user-principal NAME]]
//
// The password is read from a file so that it shows in no process list.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Core/Server.h"
#include "bench/FirstLine.h"

namespace {

class StderrListener final : public Tarnwick::EventListener {
 public:
  void log(const std::string& line) override { std::cerr << line << '\n'; }
  void requestFinished(const Tarnwick::FinishedRequestInfo&) override {}
  // Records are dropped unread, so their dumps are never built.
  bool wantsDump(const Tarnwick::FinishedRequestInfo&) override { return false; }
  void statusChanged(uint32_t) override {}
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tarnwick-bench-driver: " << problem << '\n'
            << "usage: tarnwick-bench-driver --port N [--max-connections N] [--parent HOST:PORT"
               " [--user NAME] [--password-file FILE] [--domain NAME] [--user-principal NAME]]\n";
  std::exit(2);
}

uint32_t number(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    unsigned long value = std::stoul(text, &used);
    if (used == text.size() && value <= 0xFFFFFFFFul) return static_cast<uint32_t>(value);
  } catch (const std::exception&) {
  }
  usage(std::string("bad ") + what + ": " + text);
}

std::string readPassword(const std::string& path) {
  std::string password;
  if (!Tarnwick::Bench::readFirstLine(path, &password)) usage("cannot read " + path);
  return password;
}

}  // namespace

int main(int argc, char** argv) {
  Tarnwick::Settings settings;
  Tarnwick::LocalServerSettings* server = settings.mutable_server();
  server->set_max_connections(5000);
  // The origin runs on loopback too; it must be reached the way any host is.
  server->set_connect_localhost_directly(false);
  server->set_test_connectivity_on_start(false);
  Tarnwick::ForwardingRule* rule = settings.add_forwarding_rules();
  rule->set_identifier("default");
  // From a const char*, GCC 12 at -O2 sees an overlapping memcpy that is not there (-Wrestrict).
  rule->add_target_host_patterns(std::string("*"));
  Tarnwick::ProxyConfig* proxy = rule->mutable_proxy_config();
  proxy->set_try_direct(true);

  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) usage("missing value for " + option);
    std::string value = argv[++i];
    if (option == "--port") {
      server->set_port(number(value, "port"));
      havePort = true;
    } else if (option == "--max-connections") {
      server->set_max_connections(number(value, "connection count"));
    } else if (option == "--parent") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) usage("parent must be HOST:PORT");
      Tarnwick::ProxySpec* spec = proxy->add_specs();
      spec->set_type(Tarnwick::ProxyType::HTTP);
      spec->set_host(value.substr(0, colon));
      spec->set_port(number(value.substr(colon + 1), "parent port"));
      proxy->set_try_direct(false);
    } else if (option == "--user") {
      proxy->mutable_auth()->set_username(value);
    } else if (option == "--password-file") {
      proxy->mutable_auth()->set_password(readPassword(value));
    } else if (option == "--domain") {
      proxy->mutable_auth()->set_domain(value);
    } else if (option == "--user-principal") {
      proxy->mutable_auth()->set_user_principal(value);
    } else {
      usage("unknown option " + option);
    }
  }
  if (!havePort) usage("--port is required");

  // Block the stop signals before the engine starts threads, so that they
  // all inherit the mask and only sigwait below sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Tarnwick::Server> engine(Tarnwick::CreateServer());
  engine->setEventListener(std::make_shared<StderrListener>());
  engine->SetSettings(settings);
  engine->Start();
  Tarnwick::Statistics statistics = engine->GetStatistics();
  if (statistics.ipv4State != Tarnwick::Listening) {
    std::cerr << "tarnwick-bench-driver: not listening on 127.0.0.1: " << statistics.ipv4Error << '\n';
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(statistics.boundPort));
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  // Open tunnels would hold an orderly stop; the benchmark is done with them.
  std::fflush(nullptr);
  std::_Exit(0);
}
