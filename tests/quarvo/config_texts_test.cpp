/*
 * Pins down the fixed configuration texts. Tips and release highlights must be distinct one-line
 * printable ASCII strings, and a few are checked by index. The baseline exclusions text must have
 * its exact size, edges and block layout: headings, patterns and a three-line binary-files banner,
 * separated by single empty lines. The cloud settings map must hold seven string values under keys
 * in a fixed order, each equal to its named constant.
 */
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/config/baseline_exclusions.hpp"
#include "quarvo/config/release_highlights.hpp"
#include "quarvo/config/tips.hpp"
#include "quarvo/skyvault_settings.hpp"

namespace {

using namespace quarvo::config;

// Takes any list whose items convert to string_view. Each text must be non-empty, on one line,
// without outer spaces, in printable ASCII (0x20 to 0x7e), and seen only once.
template <class List>
void expect_one_line_texts(const List& list) {
  std::set<std::string_view> seen;
  for (std::string_view text : list) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string_view::npos) << text;
    EXPECT_NE(text.front(), ' ') << text;
    EXPECT_NE(text.back(), ' ') << text;
    for (unsigned char c : text) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << text;
    }
    EXPECT_TRUE(seen.insert(text).second) << "duplicate: " << text;
  }
}

TEST(ConfigTextsTest, TipsAndHighlightsAreDistinctOneLineTexts) {
  expect_one_line_texts(TIPS);
  expect_one_line_texts(RELEASE_HIGHLIGHTS);
  // Index checks fix the tip order: inserting or removing a tip shifts these positions.
  EXPECT_EQ(TIPS[0],
            "#focus and #ignore directives can take glob patterns to match multiple files, e.g. `#focus(subdir/*)`");
  EXPECT_TRUE(TIPS[4].starts_with("Review ") && TIPS[4].ends_with(" to learn how to use Quarvo effectively."));
  EXPECT_TRUE(TIPS[29].starts_with("# directives"));
  EXPECT_EQ(TIPS[30],
            "Pressing tab will auto-complete and cycle through possible commands, e.g. /g<tab> will "
            "auto-complete it to /goal");
  EXPECT_EQ(TIPS[44], "Use the /load-goals command to work on multiple goals defined in a file.");
  EXPECT_EQ(RELEASE_HIGHLIGHTS[0], "Multiple large paste operations supported in text inputs.");
  EXPECT_EQ(RELEASE_HIGHLIGHTS[4], "MCP support for tools and resources.");
}

TEST(ConfigTextsTest, BaselineExclusionsLayout) {
  std::string_view text = BASELINE_EXCLUSIONS;
  // The exact size of 3715 bytes catches any change to the text not covered by the layout checks
  // below.
  EXPECT_EQ(text.size(), 3715u);
  ASSERT_TRUE(text.starts_with("\n# Quarvo\n.quarvo/\n"));
  ASSERT_TRUE(text.ends_with("\n*.pfx\n*.cer\n*.der\n*.crt\n*.key\n"));

  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // The banner rule is "# " followed by 31 dashes.
  const std::string rule = "# " + std::string(31, '-');
  int headings = 0, patterns = 0, banner = 0;
  std::vector<std::string> section_starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // getline yields an empty first line because the text opens with "\n"; the final "\n" adds no
    // empty line at the end.
    if (line.empty()) {
      // Exactly one empty line between blocks; never two in a row.
      EXPECT_TRUE(i + 1 < lines.size() && !lines[i + 1].empty()) << "at line " << i;
      continue;
    }
    // Two rule lines plus the "# BINARY FILES" title make the 3 banner lines counted.
    if (line == rule || line == "# BINARY FILES") {
      ++banner;
    } else if (line.starts_with("# ")) {
      ++headings;
      EXPECT_TRUE(lines[i - 1].empty()) << line;
      section_starts.push_back(line);
    } else {
      ++patterns;
      // A pattern line holds no spaces.
      EXPECT_EQ(line.find(' '), std::string::npos) << line;
    }
  }
  EXPECT_EQ(headings, 37);
  EXPECT_EQ(patterns, 340);
  EXPECT_EQ(banner, 3);
  // The banner sits between the block ending in "*.myi" and the "# Executables & Installers"
  // block, with one empty line on each side.
  EXPECT_NE(text.find("\n*.myi\n\n" + rule + "\n# BINARY FILES\n" + rule + "\n\n# Executables & Installers\n"),
            std::string_view::npos);
  // section_starts holds the headings in order, so index 16 is the seventeenth section.
  EXPECT_EQ(section_starts[16], "# Rust specific");
  EXPECT_EQ(section_starts.back(), "# Certificates / Keys");
}

TEST(ConfigTextsTest, CloudSettingsMapHasTheSevenKeysInOrder) {
  using namespace quarvo::skyvault_settings;
  std::vector<std::string> keys;
  // items() must produce the keys in the listed order, which dump's leading "apiKey" also
  // confirms.
  for (const auto& [key, value] : SKYVAULT_SETTINGS.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"apiKey", "authDomain", "projectId", "storageBucket", "messagingSenderId",
                                            "appId", "measurementId"}));
  EXPECT_TRUE(SKYVAULT_SETTINGS.dump().starts_with(R"({"apiKey":)"));
  EXPECT_EQ(SKYVAULT_API_KEY, SKYVAULT_SETTINGS["apiKey"].get<std::string>());
  EXPECT_EQ(SKYVAULT_AUTH_DOMAIN, SKYVAULT_SETTINGS["authDomain"].get<std::string>());
  EXPECT_EQ(SKYVAULT_PROJECT_ID, SKYVAULT_SETTINGS["projectId"].get<std::string>());
  EXPECT_EQ(SKYVAULT_STORAGE_BUCKET, SKYVAULT_SETTINGS["storageBucket"].get<std::string>());
  EXPECT_EQ(SKYVAULT_MESSAGING_SENDER_ID, SKYVAULT_SETTINGS["messagingSenderId"].get<std::string>());
  EXPECT_EQ(SKYVAULT_APP_ID, SKYVAULT_SETTINGS["appId"].get<std::string>());
  EXPECT_EQ(GA_MEASUREMENT_ID, SKYVAULT_SETTINGS["measurementId"].get<std::string>());
}

}  // namespace
