// cloud_standin: the loopback stand-in of the cloud REST service as a
// process of its own (developer use and the transfer benchmark). Prints
// "PORT CA_FILE" on one line, then serves until its standard input closes.
//
//   cloud_standin [--unknown-authority | --other-host]
//                 [--account EMAIL PASSWORD_MD5 USERID TOKEN]...
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/cloud_standin/cloud_standin.hpp"

int main(int argc, char** argv) {
  cloud_standin::Certificate certificate = cloud_standin::Certificate::Trusted;
  std::vector<cloud_standin::Account> accounts;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--unknown-authority") {
      certificate = cloud_standin::Certificate::UnknownAuthority;
    } else if (word == "--other-host") {
      certificate = cloud_standin::Certificate::OtherHost;
    } else if (word == "--account" && i + 4 < argc) {
      accounts.push_back({argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]});
      i += 4;
    } else {
      std::cerr << "usage: cloud_standin [--unknown-authority | --other-host] "
                   "[--account EMAIL PASSWORD_MD5 USERID TOKEN]...\n";
      return 2;
    }
  }
  cloud_standin::Standin standin(certificate);
  for (const auto& a : accounts) standin.add_account(a);
  std::cout << standin.port() << " " << standin.ca_file() << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
