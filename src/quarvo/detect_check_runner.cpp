/*
 * Asks a model agent to name the single command that runs the project's tests. The agent gets a
 * fixed instruction text with the folder tree appended, plus four discovery tools.
 * detect_check_runner builds that prompt, calls the test-discovery models and reads the text of
 * the first reply. A reply containing NONE gives no command; any other reply must reduce to one
 * command line through repair_support. discover_test_command wraps the call: a std::exception
 * becomes a logged, red-printed message and an empty result.
 */
#include "quarvo/detect_check_runner.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/repair_support.hpp"

namespace quarvo::detect_check_runner {

using Json = nlohmann::ordered_json;
namespace rs = repair_support;

namespace {

// The names here match the four tools listed under "Available tools" in PROMPT_HEAD, so a change
// to one list needs the same change in the other.
const std::vector<std::string> DISCOVERY_TOOLS = {"folder_contents", "fetch_document_digests", "open_document",
                                                  "terminal_restricted"};

// The text ends with the "# Codebase Folder Structure" heading so that the tree appended by
// _build_prompt sits under it. It asks for a bare command or the word NONE, which are the two
// reply shapes detect_check_runner handles.
const std::string PROMPT_HEAD =
    "\n"
    "# Task\n"
    "You are an agent that must determine the **single most likely command** to\n"
    "run this repository's tests. You may read files and use the `terminal_restricted`\n"
    "tool to run shell commands. If you discover a viable, verified command,\n"
    "return the command, otherwise return the word `NONE`.\n"
    "\n"
    "## Rules of engagement\n"
    "- **Be fast, safe, and minimally invasive.** Prefer discovery and\n"
    "  “dry-run/collect-only” probes over running the full test suite.\n"
    "- **Verify before returning.** A command is only acceptable if a quick probe\n"
    "  shows that it's the test runner for this project (e.g., lists tests,\n"
    "  collects tests, or runs a tiny subset and exits successfully).\n"
    "- **No destructive ops.** Do not modify files, install packages, start\n"
    "  services, or run migrations. Avoid commands with `--watch`, `--coverage`\n"
    "  (slow), or long e2e suites unless that's the only way to verify.\n"
    "- **Monorepos are allowed.** If the repo has multiple subprojects, pick the\n"
    "  top-level test command (or the most prominent package). If needed, `cd`\n"
    "  into the right subdirectory for verification.\n"
    "\n"
    "## What to look for (in this order)\n"
    "1. **CI configs** (highest signal):  \n"
    "   `.github/workflows/*.yml`, `.gitlab-ci.yml`, `.circleci/config.yml`,\n"
    "   `.travis.yml`, `azure-pipelines.yml` → extract the exact test step\n"
    "   command(s).\n"
    "2. **Task runners**:  \n"
    "   `Makefile` (`make test`), `justfile` (`just test`), `Taskfile.yml` (`task test`).\n"
    "3. **Language-specific markers & defaults**:\n"
    "   - **JavaScript/TypeScript**: `package.json` (`scripts.test`), workspaces.  \n"
    "     Fallbacks: `npx jest`, `npx vitest run`, `npx mocha`, `npx playwright test`, `npx cypress run`.\n"
    "   - **Python**: `tox.ini` / `[tool.tox]` → `tox -q`; `noxfile.py` → `nox`; `pytest.ini`/`pyproject.toml "
    "[tool.pytest.ini_options]`/`tests/` → `pytest -q`; fallback `python -m unittest`.\n"
    "   - **Java/Kotlin**: `pom.xml` → `mvn -q test`; `build.gradle*` → `./gradlew test || gradle test`.\n"
    "   - **Go**: `go.mod` → `go test ./...`.\n"
    "   - **Rust**: `Cargo.toml` → `cargo test`.\n"
    "   - **.NET**: `*.sln` / `*.csproj` → `dotnet test --nologo`.\n"
    "   - **Ruby**: `Rakefile` (`rake test`), or `bundle exec rspec`.\n"
    "   - **PHP**: `composer.json` `scripts.test` or `vendor/bin/phpunit`.\n"
    "   - **C/C++**: `ctest` (when CMake tree present), `meson test`, `ninja test`, `make test`.\n"
    "   - **Bazel/Pants**: `bazel test //...`, `pants test ::`.\n"
    "\n"
    "## How to verify cheaply (pick 1 fast probe that proves it's the right runner)\n"
    "- **JS**:  \n"
    "  - If `package.json` has `scripts.test`: run `{npm|yarn|pnpm} run -s test -- -h` OR `--list`/`--help` of the "
    "framework.  \n"
    "  - Frameworks:  \n"
    "    - Jest: `npx jest --listTests --ci` or `--help`  \n"
    "    - Vitest: `npx vitest --help` or `npx vitest list`  \n"
    "    - Playwright: `npx playwright test --list` (if supported) or `--help`\n"
    "- **Pytest**: `pytest -q --collect-only` (expects nonzero test count if tests exist; exit code 0).\n"
    "- **Unittest**: `python -m unittest -h` (help OK) or `python -m unittest discover -s tests -p 'test*.py' -v -f -k "
    "smoke` if a smoke test exists.\n"
    "- **tox**: `tox -q -a` (list envs) OR `tox -q -e py --notest` if `py` exists.\n"
    "- **Maven**: `mvn -q -DskipTests help:describe -Dcmd=test` (help exists) or `mvn -q -Dtest=*NoSuchTest* test` to "
    "ensure lifecycle runs quickly.\n"
    "- **Gradle**: `./gradlew -q tasks --all | grep -i '^test'` OR `./gradlew -q testClasses`.\n"
    "- **Go**: `go test ./... -list=.` (lists tests; exit 0).\n"
    "- **Rust**: `cargo test -- --list` (lists tests; exit 0).\n"
    "- **.NET**: `dotnet test -?` (help) or `dotnet test --list-tests` (if supported).\n"
    "- **CTest**: `ctest -N` (show tests to be run; exit 0).\n"
    "\n"
    "A probe is considered **successful** if:\n"
    "- Exit code is 0 **and**\n"
    "- Output clearly indicates test runner help/list/collection OR shows a\n"
    "  non-zero number of discovered tests.\n"
    "\n"
    "If every probe fails or finds no tests, return the word `NONE`.\n"
    "\n"
    "## Confidence scoring (for explainability)\n"
    "- +3 CI config shows the command  \n"
    "- +2 Explicit script or task target found (e.g., `scripts.test`, `make test`)  \n"
    "- +1 Runner config present (e.g., `pytest.ini`, `pom.xml`)  \n"
    "- -1 Runner binary missing (probe says command not found)  \n"
    "- -2 Probe lists zero tests or fails to collect  \n"
    "\n"
    "Pick the **single best** verified command (highest score; break ties by project conventions).\n"
    "\n"
    "## Available tools    \n"
    "- `folder_contents`: To list the contents of a directory.\n"
    "- `fetch_document_digests`: To get summaries of files.\n"
    "- `open_document`: To read the contents of a file.\n"
    "- `terminal_restricted`: To execute shell commands.\n"
    "\n"
    "## Output\n"
    "Respond with the simplest version of the verified command that will run the tests,\n"
    "examples:\n"
    "\n"
    "`pytest -q --collect-only` -> `pytest`\n"
    "`tox -q -a` -> `tox`\n"
    "`npx vitest list` -> `npx vitest`\n"
    "\n"
    "**Only** return the command, **do not** include any prose, explanations,\n"
    "code fences or other decorations. Assume your response will be passed directly\n"
    "to the shell for execution.\n"
    "\n"
    "If you cannot find a viable, verified command, you **must** return the single\n"
    "word `NONE` (don't include backticks).\n"
    "\n"
    "# Codebase Folder Structure\n";

}  // namespace

namespace detail {

// The order is PROMPT_HEAD, then the awaited folder tree, then a newline. The head must come first
// because its last line is the heading the tree belongs under. The tree is fetched again on every
// call, so it reflects the project as it is now.
aio::Task<std::string> _build_prompt() { co_return PROMPT_HEAD + co_await rs::folder_tree_text() + "\n"; }

}  // namespace detail

aio::Task<std::optional<std::string>> detect_check_runner() {
  auto log = logger::root();
  log->info("==DETECT_CHECK_RUNNER==");
  // The full prompt, tree included, goes to the debug log only; the info log gets just the section
  // marker and the final reply.
  std::string prompt = co_await detail::_build_prompt();
  log->debug("{}", prompt);
  ai::ModelCallParams params;
  params.tools = DISCOVERY_TOOLS;
  // Model choice depends on the test-discovery purpose, the default thinking level and the issue
  // family reported by repair_support.
  auto models = ai::get_engine_catalog(LlmPurpose::DISCOVER_TESTS, ThinkingLevel::DEFAULT, rs::issue_family());
  // invoke_model returns a JSON array; only element 0 is read below, and at(0) throws when the
  // array is empty, which reaches discover_test_command's catch.
  Json replies = co_await ai::invoke_model(std::move(models), std::move(prompt), std::move(params));
  std::string test_command = rs::text_of(replies.at(0));
  log->info("Testing command: {}", test_command);
  // Upper-casing makes the check case-insensitive, and find matches anywhere in the text. So
  // "None", "no tests: NONE" and any reply whose text contains those four letters in a row all
  // give no command.
  if (pytext::upper(test_command).find("NONE") != std::string::npos) co_return std::nullopt;
  // An empty optional means the reply did not reduce to one command line; that empty value is
  // still returned after the warning, so callers see the same result as for NONE.
  std::optional<std::string> command = rs::command_from_reply(test_command);
  if (!command) log->warn("The discovered test command is not one command line; it is not used.");
  co_return command;
}

aio::Task<std::optional<std::string>> discover_test_command() {
  // Set only inside the catch handler. A normal result returns from inside the try, so the
  // dereferences after the try block always find a value.
  std::optional<std::string> failure;
  try {
    // Only std::exception and its subclasses are caught here; anything else propagates to the
    // caller.
    co_return co_await detect_check_runner();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The failure is reported twice: once to the error log and once on the console in red. Returning
  // no command lets the caller carry on without a test step.
  logger::root()->error("Test command discovery failed: {}", *failure);
  cout("\nTest command discovery failed: " + *failure, "red");
  co_return std::nullopt;
}

}  // namespace quarvo::detect_check_runner
