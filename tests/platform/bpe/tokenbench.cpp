// quarvo-tokenbench: counts the o200k_base tokens of files and reports the throughput.
//
//   quarvo-tokenbench FILE...             one line "<count>\t<path>" per file, then a summary
//   quarvo-tokenbench --tiktoken FILE...  the same through npm tiktoken (node, tests/peers)
//
// Each file's bytes are counted as ordinary text: no special tokens, no newline
// translation. The time measured is that of counting alone.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/bpe/bpe.hpp"

namespace {

int run_tiktoken(int argc, char** argv) {
  std::vector<std::string> args = {"node", TIKTOKEN_REF_JS, "count"};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  execvp("node", cargs.data());
  std::perror("quarvo-tokenbench: cannot run node");
  return 1;
}

bool read_file(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--tiktoken") return run_tiktoken(argc, argv);
  if (argc < 2 || std::string(argv[1]).starts_with("-")) {
    std::cerr << "usage: quarvo-tokenbench [--tiktoken] FILE...\n";
    return 2;
  }
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  const bpe::Encoding* enc;
  try {
    enc = &bpe::get_encoding("o200k_base");
  } catch (const std::exception& e) {
    std::cerr << "quarvo-tokenbench: " << e.what() << "\n";
    return 1;
  }
  double load = std::chrono::duration<double>(clock::now() - t0).count();

  int status = 0;
  std::size_t bytes = 0, tokens = 0, files = 0;
  clock::duration busy{};
  for (int i = 1; i < argc; ++i) {
    std::string text;
    if (!read_file(argv[i], text)) {
      std::cerr << "quarvo-tokenbench: cannot read " << argv[i] << ": " << std::strerror(errno) << "\n";
      status = 1;
      continue;
    }
    auto start = clock::now();
    std::size_t n = enc->count(text);
    busy += clock::now() - start;
    bytes += text.size();
    tokens += n;
    ++files;
    std::cout << n << '\t' << argv[i] << '\n';
  }
  double secs = std::chrono::duration<double>(busy).count();
  char line[256];
  std::snprintf(line, sizeof line, "quarvo bpe: %zu tokens in %zu files, %.3f MB in %.3f s: %.2f MB/s (load %.3f s)\n",
                tokens, files, static_cast<double>(bytes) / 1e6, secs,
                secs > 0 ? static_cast<double>(bytes) / 1e6 / secs : 0.0, load);
  std::cout << line;
  return status;
}
