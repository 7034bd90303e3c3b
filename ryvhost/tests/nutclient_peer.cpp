// A client of NUT's own C++ library (libnutclient), for the whole-program
// tests: `nutclient_peer PORT` lists the UPSes of the server on the
// loopback address, one line each, "NAME ups.status VALUE"; a fault of the
// library is one line on standard error and exit status 1.
#include <nutclient.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: nutclient_peer PORT\n";
    return 2;
  }
  try {
    nut::TcpClient client("127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[1])));
    for (const std::string& device : client.getDeviceNames()) {
      std::cout << device;
      for (const std::string& value : client.getDeviceVariableValue(device, "ups.status"))
        std::cout << " ups.status " << value;
      std::cout << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "nutclient_peer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
