// Keeps one squid of the shared test fixture running for the benchmark,
// plain or demanding one authentication scheme, until SIGTERM or SIGINT:
//
//   tarnwick-bench-squid --auth none|basic|digest|ntlm|negotiate
//       [--user NAME --password-file FILE]            (basic, digest, ntlm)
//       [--keytab FILE --service-principal NAME]      (negotiate)
//
// Prints "port N", then "dir D" (the folder of bench-access.log, one line per
// request with the client's address and port, so connections can be counted),
// then "ready". Negotiate's helper takes KRB5_CONFIG from our environment.
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "tests/fixtures/Squid.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tarnwick-bench-squid: " << problem << '\n'
            << "usage: tarnwick-bench-squid --auth none|basic|digest|ntlm|negotiate [--user NAME"
               " --password-file FILE] [--keytab FILE --service-principal NAME]\n";
  std::exit(2);
}

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) usage("cannot read " + path);
  std::string line;
  std::getline(in, line);
  return line;
}

void writePrivate(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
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
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    const std::string dir = makeLogDir();
    Tarnwick::Test::Squid::Options options;
    options.extraConfig = {
        "max_filedescriptors 16384",
        "logformat bench %ts.%03tu %>a:%>p %Ss/%03>Hs %rm %ru",
        "access_log stdio:" + dir + "/bench-access.log bench",
    };
    const std::string users = dir + "/users";
    if (auth == "basic" || auth == "digest" || auth == "ntlm") {
      if (!option.count("--user") || !option.count("--password-file")) usage(auth + " needs --user and --password-file");
      writePrivate(users, option["--user"] + ":" + readLine(option["--password-file"]) + "\n");
    }
    if (auth == "basic") {
      const std::string hashed = dir + "/htpasswd";
      const std::string command = "htpasswd -c -i -m '" + hashed + "' '" + option["--user"] + "' < '" +
                                  option["--password-file"] + "' 2>/dev/null";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("htpasswd failed");
      options.extraConfig.push_back("auth_param basic program /usr/lib/squid/basic_ncsa_auth " + hashed);
      options.extraConfig.push_back("auth_param basic children 16");
      options.extraConfig.push_back("auth_param basic realm bench");
    } else if (auth == "digest") {
      options.extraConfig.push_back("auth_param digest program /usr/lib/squid/digest_file_auth " + users);
      options.extraConfig.push_back("auth_param digest children 16");
      options.extraConfig.push_back("auth_param digest realm bench");
    } else if (auth == "ntlm") {
      const std::string fixtures = TARNWICK_SOURCE_DIR "/tests/fixtures";
      options.extraConfig.push_back("auth_param ntlm program /usr/bin/env OPENSSL_CONF=" + fixtures +
                                    "/openssl-legacy.cnf /usr/bin/python3 " + fixtures + "/ntlm-verifier.py " +
                                    users);
      options.extraConfig.push_back("auth_param ntlm children 32 startup=8 idle=4");
    } else if (auth == "negotiate") {
      if (!option.count("--keytab") || !option.count("--service-principal")) {
        usage("negotiate needs --keytab and --service-principal");
      }
      options.extraConfig.push_back("auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k " +
                                    option["--keytab"] + " -s " + option["--service-principal"]);
      options.extraConfig.push_back("auth_param negotiate children 32 startup=8 idle=4");
    } else if (auth != "none") {
      usage("unknown scheme " + auth);
    }
    if (auth != "none") {
      options.extraConfig.push_back("acl authenticated proxy_auth REQUIRED");
      options.extraConfig.push_back("http_access deny !authenticated");
    }
    for (const std::string& file : {users, dir + "/htpasswd"}) {
      if (::access(file.c_str(), F_OK) == 0 && ::geteuid() == 0) {
        if (const passwd* proxy = ::getpwnam("proxy")) {
          if (::chown(file.c_str(), proxy->pw_uid, proxy->pw_gid) != 0) throw std::runtime_error("chown failed");
        }
      }
    }

    {
      Tarnwick::Test::Squid squid(options);
      std::printf("port %u\ndir %s\nready\n", static_cast<unsigned>(squid.port()), dir.c_str());
      std::fflush(stdout);
      int received = 0;
      sigwait(&stopSignals, &received);
    }  // the fixture's destructor kills squid
    std::filesystem::remove_all(dir);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tarnwick-bench-squid: " << error.what() << '\n';
    return 1;
  }
}
