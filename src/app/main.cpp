#include <iostream>

#include <CLI/CLI.hpp>

#include "app/version.hpp"

int main(int argc, char** argv) {
  CLI::App cli{"Quarvo: an AI coding assistant for the terminal. Run it in a project's root directory.", "quarvo"};
  cli.set_version_flag("-V,--version", std::string("quarvo ") + quarvo::app::VERSION);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  std::cout << "quarvo " << quarvo::app::VERSION << '\n';
  return 0;
}
