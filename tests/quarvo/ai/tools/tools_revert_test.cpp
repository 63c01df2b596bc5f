// Random sequences of the editing tools, undone by the checkpoint taken before them.

#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/patch_document.hpp"
#include "quarvo/ai/tools/pattern_substitute.hpp"
#include "quarvo/ai/tools/remove_document.hpp"
#include "quarvo/ai/tools/store_document.hpp"
#include "quarvo/ai/tools/tool_fixture.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/state.hpp"

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
namespace tools = quarvo::ai::tools;

namespace {

class ToolsRevertTest : public quarvo::test_support::ToolTest {
 protected:
  // Every regular file outside .quarvo/: its bytes and permission bits.
  std::map<std::string, std::pair<std::string, unsigned>> snapshot() {
    std::map<std::string, std::pair<std::string, unsigned>> files;
    for (auto it = fs::recursive_directory_iterator(project_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".quarvo") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      struct stat st{};
      ::stat(it->path().c_str(), &st);
      files[fs::relative(it->path(), project_).generic_string()] = {read(it->path()), st.st_mode & 07777};
    }
    return files;
  }

  static std::string lines(std::mt19937& rng, int n, const std::string& eol) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "line " + std::to_string(rng() % 7) + " word" + eol;
    return text;
  }
};

TEST_F(ToolsRevertTest, RandomToolCallsAreUndoneByteForByte) {
  const std::vector<std::string> names = {"a.txt", "src/b.c", "src/deep/c.h", "new/d.txt", "new/e/f.txt"};
  int automatic = 0;
  for (unsigned seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    for (const auto& entry : fs::directory_iterator(project_)) fs::remove_all(entry.path());
    quarvo::get_issue() = {};
    for (const auto& name : names) {
      if (rng() % 2 == 0) {
        touch(name, lines(rng, 1 + static_cast<int>(rng() % 8), rng() % 3 == 0 ? "\r\n" : "\n"));
        ::chmod((project_ / name).c_str(), rng() % 2 ? 0640 : 0755);
      }
    }
    const auto before = snapshot();
    const std::string first = quarvo::checkpoints::create_new_checkpoint();

    for (int step = 0, steps = 1 + static_cast<int>(rng() % 10); step < steps; ++step) {
      std::string path = names[rng() % names.size()];
      if (rng() % 3 == 0) path = "./" + path;
      switch (rng() % 4) {
        case 0:  // sometimes long enough to take an automatic checkpoint
          tools::store_document(J{{"filepath", path}, {"contents", lines(rng, rng() % 4 ? 5 : 60, "\n")}});
          break;
        case 1:
          tools::patch_document(J{{"filepath", path},
                                  {"old_string", "line " + std::to_string(rng() % 7)},
                                  {"new_string", "patched"},
                                  {"expected_replacements", 1 + rng() % 3}});
          break;
        case 2:
          tools::pattern_substitute(
              J{{"filepath", path}, {"regex_pattern", R"((\d) word)"}, {"replace_string", R"(\1\1 w)"}});
          break;
        default:
          tools::remove_document(J{{"filepath", path}});
      }
    }
    if (quarvo::get_issue().checkpoint_id != first) ++automatic;
    quarvo::checkpoints::rewind_to_checkpoint(first);
    ASSERT_EQ(snapshot(), before) << "seed " << seed;
    EXPECT_EQ(quarvo::get_issue().checkpoint_id, first);
  }
  EXPECT_GT(automatic, 0);  // some runs went through an automatic checkpoint
}

}  // namespace
