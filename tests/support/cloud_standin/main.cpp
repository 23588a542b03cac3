// cloud_standin: the loopback stand-in of the cloud REST service as a
// process of its own (developer use and the benchmarks). Prints
// "PORT CA_FILE" on one line, then serves until its standard input closes;
// with --summary it then prints one line per request it received:
// "METHOD PATH BODY_BYTES".
//
//   cloud_standin [--unknown-authority | --other-host]
//                 [--account EMAIL PASSWORD_MD5 USERID TOKEN]...
//                 [--store-root DIR] [--rpcport N] [--summary]
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/cloud_standin/cloud_standin.hpp"

int main(int argc, char** argv) {
  cloud_standin::Certificate certificate = cloud_standin::Certificate::Trusted;
  std::vector<cloud_standin::Account> accounts;
  std::string store_root, rpcport;
  bool summary = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--unknown-authority") {
      certificate = cloud_standin::Certificate::UnknownAuthority;
    } else if (word == "--other-host") {
      certificate = cloud_standin::Certificate::OtherHost;
    } else if (word == "--account" && i + 4 < argc) {
      accounts.push_back({argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]});
      i += 4;
    } else if (word == "--store-root" && i + 1 < argc) {
      store_root = argv[++i];
    } else if (word == "--rpcport" && i + 1 < argc) {
      rpcport = argv[++i];
    } else if (word == "--summary") {
      summary = true;
    } else {
      std::cerr << "usage: cloud_standin [--unknown-authority | --other-host] "
                   "[--account EMAIL PASSWORD_MD5 USERID TOKEN]... [--store-root DIR] "
                   "[--rpcport N] [--summary]\n";
      return 2;
    }
  }
  cloud_standin::Standin standin(certificate);
  for (const auto& a : accounts) standin.add_account(a);
  if (!store_root.empty()) standin.set_store_root(store_root);
  if (!rpcport.empty()) standin.set_rpcport_reply(rpcport);
  std::cout << standin.port() << " " << standin.ca_file() << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  if (summary)
    for (const auto& r : standin.requests())
      std::cout << r.method << " " << r.path << " " << r.body_size << "\n";
  std::cout.flush();
  return 0;
}
