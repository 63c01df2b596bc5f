// A second test process for the local cloud's tests: finds the peers as any
// test does, signs up a user, writes a document and reads it back, then
// prints what it used as one JSON line.
//
// Usage: local_cloud_probe [<barrier dir> <count>]
// With a barrier it first waits (up to 30 s) until <count> probes have
// arrived there, so that the probes really run at the same time.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "support/local_cloud.hpp"

int main(int argc, char** argv) {
  using namespace test_support;
  try {
    if (argc == 3) {
      std::filesystem::path barrier = argv[1];
      std::ofstream(barrier / std::to_string(::getpid())) << "";
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto arrived = [&] {
        auto it = std::filesystem::directory_iterator(barrier);
        return static_cast<long>(std::distance(begin(it), end(it)));
      };
      while (arrived() < std::stol(argv[2])) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the other probes did not come");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const CloudPeers& peers = cloud_peers();
    Json user = sign_up(unique_email("probe"));
    std::string local_id = user.at("localId").get<std::string>();
    std::string path = "probes/" + unique_id("probe");
    write_document(path, Json{{"user_id", {{"stringValue", local_id}}}});
    auto back = read_document(path);
    if (!back || back->at("fields").at("user_id").at("stringValue") != local_id) {
      throw std::runtime_error("the document did not read back");
    }
    std::cout << Json{{"auth_host", peers.auth_host},
                      {"firestore_host", peers.firestore_host},
                      {"dir", peers.dir},
                      {"user_id", local_id},
                      {"document", path}}
                     .dump()
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "local_cloud_probe: " << e.what() << std::endl;
    return 1;
  }
}
