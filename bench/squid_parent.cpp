// Keeps one squid of the shared test fixtures running for the benchmark,
// plain or demanding one authentication scheme, until SIGTERM or SIGINT:
//
//   tarnwick-bench-squid --auth none|basic|digest|ntlm|negotiate
//       [--user NAME --password-file FILE]            (basic, digest, ntlm)
//       [--krb5-config FILE --keytab FILE --service-principal NAME]  (negotiate)
//
// Prints "port N", then "dir D" (the folder of bench-access.log, one line per
// request with the client's address and port, so that parent connections can
// be counted; an authenticating squid only, since a peer's second log line
// would cost it a write per request), then "ready".
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/FirstLine.h"
#include "tests/fixtures/AuthenticatingSquid.h"
#include "tests/fixtures/Squid.h"

namespace {

using Tarnwick::Testing::AuthenticatingSquid;
using Tarnwick::Testing::Squid;

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tarnwick-bench-squid: " << problem << '\n'
            << "usage: tarnwick-bench-squid --auth none|basic|digest|ntlm|negotiate [--user NAME"
               " --password-file FILE] [--krb5-config FILE --keytab FILE --service-principal NAME]\n";
  std::exit(2);
}

std::string readPassword(const std::string& path) {
  std::string password;
  if (!Tarnwick::Bench::readFirstLine(path, &password)) usage("cannot read " + path);
  return password;
}

// A folder that squid can still write to after it dropped to "proxy".
std::string makeLogDir() {
  char pathTemplate[] = "/tmp/tarnwick-bench-squid.XXXXXX";
  if (::mkdtemp(pathTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
  if (::geteuid() == 0) {
    if (const passwd* proxy = ::getpwnam("proxy")) {
      if (::chown(pathTemplate, proxy->pw_uid, proxy->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
  }
  return pathTemplate;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> option;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) usage(std::string("missing value for ") + argv[i]);
    option[argv[i]] = argv[i + 1];
  }
  const std::string auth = option["--auth"];
  const std::map<std::string, AuthenticatingSquid::Scheme> schemes = {
      {"basic", AuthenticatingSquid::BasicMd5},
      {"digest", AuthenticatingSquid::Digest},
      {"ntlm", AuthenticatingSquid::Ntlm},
      {"negotiate", AuthenticatingSquid::Negotiate},
  };
  if (auth != "none" && !schemes.count(auth)) usage("unknown scheme " + auth);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    const std::string dir = makeLogDir();
    std::vector<std::string> extraConfig = {"max_filedescriptors 16384"};
    // Only a parent's requests are counted; as a peer, squid keeps its usual log alone.
    if (auth != "none") {
      extraConfig.push_back("logformat bench %ts.%03tu %>a:%>p %Ss/%03>Hs %rm %ru");
      extraConfig.push_back("access_log stdio:" + dir + "/bench-access.log bench");
    }
    std::unique_ptr<Squid> plain;
    std::unique_ptr<AuthenticatingSquid> authenticating;
    if (auth == "none") {
      Squid::Options options;
      options.extraConfig = extraConfig;
      plain = std::make_unique<Squid>(options);
    } else {
      AuthenticatingSquid::Options options;
      options.schemes = {schemes.at(auth)};
      if (auth == "negotiate") {
        if (!option.count("--krb5-config") || !option.count("--keytab") || !option.count("--service-principal")) {
          usage("negotiate needs --krb5-config, --keytab and --service-principal");
        }
        options.krb5Config = option["--krb5-config"];
        options.keytab = option["--keytab"];
        options.servicePrincipal = option["--service-principal"];
      } else {
        if (!option.count("--user") || !option.count("--password-file"))
          usage(auth + " needs --user and --password-file");
        options.user = option["--user"];
        options.password = readPassword(option["--password-file"]);
      }
      // Enough helpers that 400 connections at once queue on them only briefly.
      extraConfig.push_back("auth_param " + auth + " children 32 startup=8 idle=4");
      options.extraConfig = extraConfig;
      authenticating = std::make_unique<AuthenticatingSquid>(options);
    }
    const uint16_t port = plain ? plain->port() : authenticating->port();
    std::printf("port %u\ndir %s\nready\n", static_cast<unsigned>(port), dir.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    authenticating.reset();  // the fixtures' destructors kill squid
    plain.reset();
    std::filesystem::remove_all(dir);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tarnwick-bench-squid: " << error.what() << '\n';
    return 1;
  }
}
