// File checkpoints on real project folders: the manifest, the path guards,
// taking and reverting checkpoints, the line count against python3's difflib,
// and the start-up clean-up.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/pytext/text.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/line_matcher.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"

namespace fs = std::filesystem;
namespace cp = quarvo::checkpoints;
using Json = nlohmann::ordered_json;

namespace {

// The fixture starts a session for each test and sets the root logger to info, so the info lines
// that the tests look for are emitted. TearDown puts back the level saved here.
class CheckpointTest : public quarvo::test_support::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::info);
  }
  void TearDown() override {
    quarvo::logger::root()->set_level(level_);
    SessionTest::TearDown();
  }
  spdlog::level::level_enum level_{};

  // This is the checkpoint store. Each checkpoint is a folder named by its id, holding
  // checkpoint_manifest.jsonl and a files folder with the saved copies.
  fs::path store() const { return project_ / ".quarvo" / "checkpoints"; }
  quarvo::Issue& issue() const { return quarvo::get_issue(); }
  std::string manifest_of(const std::string& id) const { return read(store() / id / "checkpoint_manifest.jsonl"); }
  // Unlike write, put creates the missing parent folders first, so nested project paths can be
  // written in one call.
  void put(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((project_ / rel).parent_path());
    write(project_ / rel, bytes);
  }

  // Every regular file of the project outside .quarvo, with its content.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(project_); it != fs::recursive_directory_iterator(); ++it) {
      auto rel = fs::relative(it->path(), project_).string();
      // The .quarvo entry is skipped, and recursion into it is switched off, so the checkpoint
      // store never counts as project content. A revert is then compared only on the files it is
      // meant to restore.
      if (rel == ".quarvo") {
        it.disable_recursion_pending();
        continue;
      }
      // Only regular files are recorded, so empty folders left behind by a revert do not affect
      // the comparison.
      if (it->is_regular_file()) files[rel] = read(it->path());
    }
    return files;
  }
};

std::string run_python(const std::string& script, const fs::path& input) {
  // The script is wrapped in single quotes on the shell command line, so it must contain no single
  // quote; the script below uses only double quotes.
  std::string cmd = "python3 -c '" + script + "' '" + input.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start python3");
  std::string out;
  char buffer[4096];
  // Output is read in 4096-byte chunks until fread returns 0.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // A non-zero exit status from python3 throws, carrying whatever it printed.
  if (::pclose(pipe) != 0) throw std::runtime_error("python3 failed: " + out);
  return out;
}

// ---- the line count ----

TEST_F(CheckpointTest, LineCountMatchesPythonDifflib) {
  // Random pairs over small alphabets, so lines repeat; a third of them with
  // 200 to 450 new lines, where popular lines are left out of the index.
  std::mt19937 rng(20250301);
  // Most line ends are "\n". About one in three is drawn from this whole list, so the C++ line
  // split is checked against Python's str.splitlines on each of these terminators.
  const std::vector<std::string> terminators = {"\n", "\r\n", "\r", "\x0b", "\x1c", "\xe2\x80\xa8"};
  auto make_text = [&](std::size_t lines, int alphabet) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
      int pick = static_cast<int>(rng() % static_cast<unsigned>(alphabet));
      // Value 0 gives "}" and the others give "line N". With a small alphabet, lines repeat often,
      // which exercises the matcher's handling of duplicates.
      text += pick == 0 ? "}" : "line " + std::to_string(pick);
      // Each line but the last always gets a terminator, and the last gets one half the time, so
      // texts with and without a final line end are both covered.
      if (i + 1 < lines || rng() % 2 == 0) text += terminators[rng() % 3 == 0 ? rng() % terminators.size() : 0];
    }
    return text;
  };
  Json pairs = Json::array();
  for (int k = 0; k < 300; ++k) {
    // Every third pair is large: 150 to 449 old lines and 200 to 449 new lines over an alphabet of
    // 2 to 41 values. The other pairs have up to 29 lines over an alphabet of 1 to 8 values.
    bool big = k % 3 == 0;
    std::size_t n_old = big ? 150 + rng() % 300 : rng() % 30;
    std::size_t n_new = big ? 200 + rng() % 250 : rng() % 30;
    int alphabet = big ? 2 + static_cast<int>(rng() % 40) : 1 + static_cast<int>(rng() % 8);
    std::string before = make_text(n_old, alphabet);
    std::string after;
    // For k = 1, 6, 11 and so on, the new text is the old one with roughly one line in six
    // replaced. Every line is rejoined with "\n", so only the terminators differ elsewhere.
    if (k % 5 == 1) {  // an edit of the old text
      auto lines = pytext::splitlines(before);
      for (auto& line : lines) {
        if (rng() % 6 == 0) line = "edit " + std::to_string(rng() % 4);
        after += line + "\n";
      }
    } else {
      after = make_text(n_new, alphabet);
    }
    pairs.push_back(Json::array({before, after}));
  }
  fs::path input = root_ / "pairs.json";
  write(input, pairs.dump());
  // For each pair, Python splits both texts with splitlines and runs SequenceMatcher with no junk
  // function. The count is the sum, over every opcode that is not "equal", of the lines it covers
  // on both sides, so replacing one line with one line counts 2. The opcodes and matching blocks
  // are returned too, so the C++ matcher is compared step by step and not only by the total.
  std::string script =
      "import difflib, json, sys\n"
      "out = []\n"
      "for a, b in json.load(open(sys.argv[1])):\n"
      "    m = difflib.SequenceMatcher(None, a.splitlines(), b.splitlines())\n"
      "    ops = m.get_opcodes()\n"
      "    n = sum((i2 - i1) + (j2 - j1) for t, i1, i2, j1, j2 in ops if t != \"equal\")\n"
      "    out.append([n, ops, m.get_matching_blocks()])\n"
      "print(json.dumps(out))\n";
  Json expected = Json::parse(run_python(script, input));
  // One result is expected per pair, 300 in all.
  ASSERT_EQ(expected.size(), pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    std::string before = pairs[k][0], after = pairs[k][1];
    EXPECT_EQ(cp::calculate_line_changes(before, after), expected[k][0].get<long long>()) << "pair " << k;
    // The C++ matcher is built from the same splitlines output, so any difference found below lies
    // in the matching and not in the splitting.
    quarvo::line_matcher::SequenceMatcher matcher(pytext::splitlines(before), pytext::splitlines(after));
    Json ops = Json::array();
    for (const auto& op : matcher.get_opcodes()) ops.push_back(Json::array({op.tag, op.i1, op.i2, op.j1, op.j2}));
    Json blocks = Json::array();
    for (const auto& b : matcher.get_matching_blocks()) blocks.push_back(Json::array({b.a, b.b, b.size}));
    EXPECT_EQ(ops, expected[k][1]) << "pair " << k;
    EXPECT_EQ(blocks, expected[k][2]) << "pair " << k;
  }
}

TEST_F(CheckpointTest, LineCountCases) {
  const struct {
    std::string before, after;
    long long changes;
  } cases[] = {
      {"", "1\n2\n3\n4\n5\n", 5}, {"a\nb\nc\n", "a\nB\nc\n", 2}, {"a\nb\nc\nd\ne\n", "a\ne\n", 3},
      {"a\r\nb\r\n", "a\nb", 0},  {"a\nb\n", "a\nb\n", 0},
  };
  // Traced cases: an empty text against 5 lines is one insert of 5. Changing b to B is a 1-for-1
  // replace, counting 2. Keeping a and e out of five lines deletes b, c and d, counting 3. CRLF
  // against LF with no final line end splits into the same lines, counting 0.
  for (const auto& c : cases) EXPECT_EQ(cp::calculate_line_changes(c.before, c.after), c.changes) << c.after;
}

// ---- the store ----

TEST_F(CheckpointTest, ManifestLinesAreWrittenByteForByteAndReadTolerantly) {
  fs::create_directories(root_ / "m");
  fs::path manifest = root_ / "m" / "checkpoint_manifest.jsonl";
  cp::detail::_append_manifest_entry(manifest, "docs/\xc3\xbc.md", false);
  cp::detail::_append_manifest_entry(manifest, "a\"b\\c\td/\x7f\xf0\x9f\x98\x80", true);
  EXPECT_EQ(read(manifest),
            "{\"filepath\": \"docs/\\u00fc.md\", \"is_new\": false}\n"
            "{\"filepath\": \"a\\\"b\\\\c\\td/\\u007f\\ud83d\\ude00\", \"is_new\": true}\n");
  auto entries = cp::detail::_read_manifest_entries(manifest);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["filepath"], "docs/\xc3\xbc.md");
  EXPECT_TRUE(cp::detail::_manifest_contains_filepath(entries, "docs/\xc3\xbc.md"));
  // The lookup compares path strings exactly, so a "./" prefix does not match the stored path.
  EXPECT_FALSE(cp::detail::_manifest_contains_filepath(entries, "./docs/\xc3\xbc.md"));

  // Blank lines, CRLF, a broken line and values that are not objects.
  write(manifest, "{\"filepath\": \"a\", \"is_new\": true}\r\n  \r\nnot json\n[1]\n7\n{\"is_new\": false}\n");
  entries = cp::detail::_read_manifest_entries(manifest);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], Json::parse("{\"is_new\": false}"));
  EXPECT_TRUE(logged("error", "Invalid JSON in checkpoint manifest '" + manifest.string() + "'"));
  // Reading a folder instead of a file yields no entries rather than an exception.
  EXPECT_TRUE(cp::detail::_read_manifest_entries(root_ / "m").empty());  // a folder
  // Appending never creates missing parent folders; a missing folder throws filesystem_error.
  EXPECT_THROW(cp::detail::_append_manifest_entry(root_ / "none" / "x.jsonl", "a", true), fs::filesystem_error);
}

TEST_F(CheckpointTest, CheckpointIdIsLocalTimeInTruncatedHundredths) {
  // A local time on 2025-03-01, since tm_year counts from 1900 and tm_mon from 0. tm_isdst = -1
  // lets mktime decide daylight saving.
  auto at = [](int h, int m, int s, int micros) {
    std::tm t{};
    t.tm_year = 125, t.tm_mon = 2, t.tm_mday = 1, t.tm_hour = h, t.tm_min = m, t.tm_sec = s, t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::microseconds(micros);
  };
  // The id has the form YYYY-MM-DD_HH.MM.SS.hh, with the fraction truncated to hundredths: 127950
  // µs gives .12.
  EXPECT_EQ(cp::detail::format_checkpoint_id(at(14, 5, 9, 127950)), "2025-03-01_14.05.09.12");
  // 999999 µs gives .99 and is not rounded up into the next second.
  EXPECT_EQ(cp::detail::format_checkpoint_id(at(9, 5, 3, 999999)), "2025-03-01_09.05.03.99");
  // The id is always 22 characters, with each field zero-padded.
  EXPECT_EQ(cp::detail::format_checkpoint_id(at(0, 0, 0, 0)).size(), 22u);
}

// The guard refuses a path that resolves to the project root, that is absolute (even one inside
// the project), that leaves the project directly or through a link, or that holds a NUL. A path it
// accepts is resolved and returned relative to the project, so "src/./lib/../main.c" becomes
// "src/main.c" and a link inside the project becomes its target's path.
TEST_F(CheckpointTest, ProjectPathGuardRefusesAndNormalises) {
  fs::create_directories(project_ / "src" / "lib");
  fs::create_directories(root_ / "outside");
  put("real.txt", "r");
  fs::create_symlink(project_ / "real.txt", project_ / "alias.txt");
  fs::create_symlink(root_ / "outside", project_ / "link");
  const struct {
    std::string path;
    std::optional<std::string> normalised;
    std::string reason;
  } cases[] = {
      {"", std::nullopt, "the project root is not a file path"},
      {".", std::nullopt, "the project root is not a file path"},
      {"src/..", std::nullopt, "the project root is not a file path"},
      {"/etc/hosts", std::nullopt, "absolute paths are not allowed"},
      {(project_ / "real.txt").string(), std::nullopt, "absolute paths are not allowed"},
      {"../outside.txt", std::nullopt, "is not inside"},
      {"link/x.txt", std::nullopt, "is not inside"},
      {std::string("a\0b", 3), std::nullopt, "null"},
      {"../project/a.txt", "a.txt", ""},
      {"src/./lib/../main.c", "src/main.c", ""},
      {"new/dir/file.txt", "new/dir/file.txt", ""},
      {"alias.txt", "real.txt", ""},
  };
  for (const auto& c : cases) {
    auto got = cp::_validate_project_filepath(project_, c.path);
    if (c.normalised) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(got->normalised, *c.normalised);
      // The resolved path is always the weakly canonical form of the project joined with the
      // normalised path, so it may name a file that does not exist yet.
      EXPECT_EQ(got->resolved, fs::weakly_canonical(project_ / *c.normalised));
    } else {
      EXPECT_FALSE(got) << c.path;
      // Each refusal logs one warning that starts with the fixed prefix and the path and also
      // contains the reason.
      EXPECT_TRUE(logged("warning", "Skipping unsafe checkpoint path '" + c.path + "': ")) << c.path;
      EXPECT_TRUE(logged("warning", c.reason)) << c.path;
    }
  }
  // The other guards: a store reached through a link out of the project, and a saved link out of the files folder.
  fs::create_symlink(root_ / "outside", project_ / ".quarvo");
  EXPECT_FALSE(cp::detail::_validate_checkpoint_location(store(), project_));
  EXPECT_TRUE(cp::detail::_validate_checkpoint_location(project_, project_));
  fs::create_directories(root_ / "files");
  fs::create_symlink(project_ / "real.txt", root_ / "files" / "out.txt");
  // A saved copy that is a link leading out of the files folder is refused with a warning, while
  // the files folder itself passes.
  EXPECT_FALSE(cp::detail::_validate_checkpoint_source(root_ / "files", root_ / "files" / "out.txt"));
  EXPECT_TRUE(logged("warning", "Skipping unsafe checkpoint source '"));
  EXPECT_TRUE(cp::detail::_validate_checkpoint_source(root_ / "files", root_ / "files"));
  // A regular file cannot serve as a checkpoint directory.
  EXPECT_FALSE(cp::detail::_validate_checkpoint_directory(project_ / "real.txt", project_));
}

// The mode 0751 and the mtime set 50 hours back are checked on the copy below, to show that a copy
// keeps both.
TEST_F(CheckpointTest, CreateCopiesNamedFilesWithMetadataAndNotesNewOnes) {
  put("src/a.c", "int a;\n");
  ::chmod((project_ / "src/a.c").c_str(), 0751);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(project_ / "src/a.c", old_time);
  // The list mixes a repeated path, its "./" form, a missing file, a folder and an absolute path.
  // The manifest keeps src/a.c once with is_new false, and marks the missing file and the folder
  // as new. The absolute path is dropped.
  std::string id = cp::create_new_checkpoint({"src/a.c", "./src/a.c", "src/a.c", "missing.txt", "src", "/etc/hosts"});
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(manifest_of(id),
            "{\"filepath\": \"src/a.c\", \"is_new\": false}\n"
            "{\"filepath\": \"missing.txt\", \"is_new\": true}\n"
            "{\"filepath\": \"src\", \"is_new\": true}\n");
  fs::path copy = store() / id / "files" / "src" / "a.c";
  EXPECT_EQ(read(copy), "int a;\n");
  EXPECT_EQ(fs::last_write_time(copy), old_time);
  EXPECT_EQ(fs::status(copy).permissions(), static_cast<fs::perms>(0751));
  // Creating a checkpoint makes it the current one and resets the line change count to 0.
  EXPECT_EQ(issue().checkpoint_id, id);
  EXPECT_EQ(issue().line_change_count, 0);
  EXPECT_TRUE(
      logged("info", "Created new checkpoint '" + id + "' at '" + (store() / id).string() + "' (copied 5 files)."));
  // No "<id>.tmp" folder is left in the store once creation finishes.
  EXPECT_FALSE(fs::exists(store() / (id + ".tmp")));

  // No files: an empty manifest; the earlier checkpoint stays on disk.
  std::string second = cp::create_new_checkpoint();
  EXPECT_NE(second, id);
  EXPECT_EQ(manifest_of(second), "");
  EXPECT_TRUE(fs::is_directory(store() / second / "files"));
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(CheckpointTest, FirstChangeIsSavedOncePerFile) {
  put("src/a.c", "v1\n");
  // Without a current checkpoint, the call only warns and does not create the store.
  cp::add_file_to_checkpoint("src/a.c");
  EXPECT_TRUE(logged("warning", "Cannot create checkpoint for src/a.c: 'checkpoint_id' not found in app.issue."));
  EXPECT_FALSE(fs::exists(store()));

  std::string id = cp::create_new_checkpoint();
  // The "./" form is normalised, so later calls for "src/a.c" find this entry.
  cp::add_file_to_checkpoint("./src/a.c");
  write(project_ / "src/a.c", "v2\n");
  // The first saved state wins: after the file changes to v2, the entry already exists, so the
  // copy stays v1 and an info line is logged.
  cp::add_file_to_checkpoint("src/a.c");
  // A file that does not exist is recorded with is_new true and gets no copy. The absolute path on
  // the next line is refused and leaves no entry.
  cp::add_file_to_checkpoint("new.txt");
  cp::add_file_to_checkpoint("/etc/hosts");
  EXPECT_EQ(manifest_of(id),
            "{\"filepath\": \"src/a.c\", \"is_new\": false}\n"
            "{\"filepath\": \"new.txt\", \"is_new\": true}\n");
  EXPECT_EQ(read(store() / id / "files/src/a.c"), "v1\n");
  EXPECT_TRUE(logged("info", "Checkpoint entry for 'src/a.c' already exists. Skipping."));

  // A vanished checkpoint folder is made again.
  fs::remove_all(store() / id);
  // With the checkpoint folder and its manifest gone, the next call makes both again and saves the
  // file as it is now (v2).
  cp::add_file_to_checkpoint("src/a.c");
  EXPECT_EQ(read(store() / id / "files/src/a.c"), "v2\n");
}

TEST_F(CheckpointTest, FailedCopyLeavesNothingInTheFilesFolder) {
  put("a.txt", "text");
  std::string id = cp::create_new_checkpoint();
  // A non-empty folder at the copy's target makes the copy fail.
  fs::create_directories(store() / id / "files" / "a.txt" / "inner");  // a folder where the copy goes
  cp::add_file_to_checkpoint("a.txt");
  EXPECT_TRUE(logged("error", "Error copying file 'a.txt' to checkpoint: "));
  // A failed copy adds no manifest entry, and the only name left in files is the blocking folder,
  // so no partial file remains.
  EXPECT_EQ(manifest_of(id), "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store() / id / "files")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
}

TEST_F(CheckpointTest, RecordedChangesCountPerFileAndTakeAutomaticCheckpointAtThreshold) {
  auto lines = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "l" + std::to_string(i) + "\n";
    return text;
  };
  // Before any checkpoint exists, changes are not counted; the count stays unset, but the path is
  // still kept in modified_files.
  cp::record_file_change("src/a.py", "", lines(3));  // no checkpoint: only the path is kept
  EXPECT_EQ(issue().line_change_count, std::nullopt);

  std::string first = cp::create_new_checkpoint();
  cp::record_file_change("./src/a.py", "", lines(95));
  // CRLF against LF splits into equal lines, so it adds 0, yet b.py still joins modified_files.
  cp::record_file_change("b.py", "x\n", "x\r\n");  // nothing changed
  EXPECT_EQ(issue().line_change_count, 95);
  // The set holds src/a.py once, because "./src/a.py" is normalised to the same path as the change
  // recorded before the checkpoint.
  EXPECT_EQ(issue().modified_files, (quarvo::PathSet{"src/a.py", "b.py"}));
  cp::record_file_change("c.py", "", lines(4));
  EXPECT_EQ(issue().line_change_count, 99);
  // 99 changed lines do not reach the threshold, so the current checkpoint is unchanged.
  EXPECT_EQ(issue().checkpoint_id, first);

  // The count is set to 95 so that 5 more lines bring it to 100, which takes an automatic
  // checkpoint and resets the count to 0.
  issue().line_change_count = 95;
  put("src/a.py", "saved\n");
  cp::record_file_change("src/a.py", "", lines(5));
  EXPECT_EQ(issue().line_change_count, 0);
  std::string automatic = issue().checkpoint_id.value_or("");
  EXPECT_NE(automatic, first);
  // The automatic checkpoint covers every modified file in the order they were first recorded.
  // src/a.py exists on disk and is saved; b.py and c.py do not exist and are marked new.
  EXPECT_EQ(manifest_of(automatic),
            "{\"filepath\": \"src/a.py\", \"is_new\": false}\n"
            "{\"filepath\": \"b.py\", \"is_new\": true}\n"
            "{\"filepath\": \"c.py\", \"is_new\": true}\n");
}

// ---- revert ----

TEST_F(CheckpointTest, RevertRestoresTheTreeAfterRandomChanges) {
  // For 200 seeds, each run builds a random tree, takes a checkpoint of a random subset (some
  // names in "./" form), then saves each file before changing or deleting it. Reverting must bring
  // back exactly the first tree, including removing files created later.
  const std::vector<std::string> names = {"a.txt", "src/b.c", "src/deep/c.h", "d.md", "new/e.txt", "new/f/g.txt"};
  for (unsigned seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    // Everything in the project is removed, the checkpoint store included, so each seed starts
    // with no saved copies.
    for (const auto& entry : fs::directory_iterator(project_)) fs::remove_all(entry.path());
    for (const auto& name : names) {
      if (rng() % 2 == 0) put(name, "orig " + name + " " + std::to_string(rng() % 100) + "\n");
    }
    const auto before = snapshot();
    std::vector<std::string> named;
    for (const auto& name : names) {
      if (rng() % 3 == 0) named.push_back(rng() % 2 ? "./" + name : name);
    }
    cp::create_new_checkpoint(named);
    for (int step = 0, steps = 1 + static_cast<int>(rng() % 12); step < steps; ++step) {
      const std::string& name = names[rng() % names.size()];
      cp::add_file_to_checkpoint(rng() % 2 ? name : "./" + name);
      fs::path p = project_ / name;
      if (rng() % 3 == 0) {
        fs::remove(p);
      } else {
        // A missing file counts as empty text, so its first change is recorded as pure insertion.
        std::string old = fs::exists(p) ? read(p) : "";
        std::string now = "step " + std::to_string(step) + "\n" + old;
        put(name, now);
        cp::record_file_change(name, old, now);
      }
    }
    cp::revert_to_checkpoint();
    // The snapshot compares regular files only, so empty folders left after deleting new files do
    // not count.
    ASSERT_EQ(snapshot(), before) << "seed " << seed;
    // A successful revert resets the line change count to 0.
    EXPECT_EQ(issue().line_change_count, 0);
  }
}

TEST_F(CheckpointTest, RevertCases) {
  // Without a current id, the revert only warns. An unknown id logs that no folder was found, and
  // an id that leaves the store is refused by the path guard.
  cp::revert_to_checkpoint();
  EXPECT_TRUE(logged("warning", "Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue."));
  cp::revert_to_checkpoint("2000-01-01_00.00.00.00");
  EXPECT_TRUE(logged("info", "No checkpoint directory found for checkpoint_id '2000-01-01_00.00.00.00'"));
  cp::revert_to_checkpoint("../../..");
  EXPECT_TRUE(logged("warning", "Skipping unsafe checkpoint path '"));

  // A given id is reverted to, not the current one; only is_new that is the boolean true deletes.
  put("kept.txt", "before");
  // kept.txt exists and is saved, while gone.txt does not exist and is marked new. The second
  // checkpoint becomes current, but the revert below uses the id given to it.
  std::string old_id = cp::create_new_checkpoint({"kept.txt", "gone.txt"});
  cp::create_new_checkpoint();
  write(project_ / "kept.txt", "after");
  put("gone.txt", "new");
  put("one.txt", "1");
  // An entry is appended with is_new set to the integer 1. one.txt survives the revert, because
  // only the boolean true marks a file for deletion.
  write(store() / old_id / "checkpoint_manifest.jsonl",
        read(store() / old_id / "checkpoint_manifest.jsonl") + "{\"filepath\": \"one.txt\", \"is_new\": 1}\n");
  cp::revert_to_checkpoint(old_id);
  EXPECT_EQ(read(project_ / "kept.txt"), "before");
  EXPECT_FALSE(fs::exists(project_ / "gone.txt"));
  EXPECT_TRUE(fs::exists(project_ / "one.txt"));
  EXPECT_TRUE(logged("info", "Deleted new file 'gone.txt' during reversion."));
  EXPECT_TRUE(logged("info", "Successfully reverted codebase to checkpoint for checkpoint_id '" + old_id + "'."));

  // A manifest that is not UTF-8 is logged; the saved copies still come back and nothing raises.
  write(project_ / "kept.txt", "after");
  // The manifest now holds a byte that is not valid UTF-8. Its failure is logged, yet kept.txt is
  // still restored, since the copies come back from the files folder independently of the
  // manifest.
  write(store() / old_id / "checkpoint_manifest.jsonl", "{\"filepath\": \"\xff\", \"is_new\": true}\n");
  EXPECT_NO_THROW(cp::revert_to_checkpoint(old_id));
  EXPECT_TRUE(logged("error", "Unable to read checkpoint manifest '"));
  EXPECT_EQ(read(project_ / "kept.txt"), "before");
}

// ---- start-up clean-up ----

TEST_F(CheckpointTest, CleanupDeletesTheStoreOnly) {
  // The store holds a finished checkpoint, a leftover .tmp folder and a link leading out of the
  // project. Cleanup removes the whole store without following the link and leaves the rest of
  // .quarvo alone.
  fs::create_directories(store() / "2025-01-01_00.00.00.00" / "files");
  fs::create_directories(store() / "2025-01-01_00.00.00.01.tmp");
  put(".quarvo/keep.txt", "k");
  fs::create_directories(root_ / "outside");
  write(root_ / "outside" / "precious", "p");
  fs::create_symlink(root_ / "outside", store() / "2025-01-01_00.00.00.00" / "files" / "link");
  cp::cleanup_checkpoints_on_startup();
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_TRUE(fs::exists(project_ / ".quarvo" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "precious"));
  EXPECT_TRUE(logged("info", "Completed checkpoints cleanup"));

  // A store that is a link is left alone, and so is what it leads to.
  fs::create_directories(project_ / "src");
  put("src/main.c", "m");
  // When the store path is itself a link, cleanup removes neither the link nor anything in the
  // folder it leads to.
  fs::create_symlink(project_ / "src", store());
  cp::cleanup_checkpoints_on_startup();
  EXPECT_TRUE(fs::is_symlink(store()));
  EXPECT_TRUE(fs::exists(project_ / "src" / "main.c"));

  // With the session state reset, cleanup logs the error instead of throwing.
  quarvo::detail::reset_state_for_tests();
  cp::cleanup_checkpoints_on_startup();
  EXPECT_TRUE(logged("error", "Unexpected error during checkpoint cleanup: Session state has not been initialized."));
}

TEST_F(CheckpointTest, CreateWaitsForAnnouncedCleanup) {
  // A stale checkpoint folder is created so the test can see that cleanup ran before the new
  // checkpoint was made.
  fs::create_directories(store() / "2025-01-01_00.00.00.00");
  auto create_in_thread = [](std::string& id, std::atomic<bool>& created) {
    return std::thread([&id, &created] {
      id = cp::create_new_checkpoint();
      created = true;
    });
  };
  std::string id;
  std::atomic<bool> created = false;
  {
    // While a StartupCleanup object exists and has not run, create_new_checkpoint blocks. The 300
    // ms pause checks that the thread has not finished yet.
    cp::StartupCleanup cleanup;
    std::thread creator = create_in_thread(id, created);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(created.load());
    // run() empties the store and then releases the waiting creator. The new checkpoint folder is
    // therefore present while the stale one is gone.
    cleanup.run();
    // The join happens inside the scope, so the cleanup object outlives the creator it released.
    creator.join();
  }
  EXPECT_TRUE(fs::is_directory(store() / id));
  EXPECT_FALSE(fs::exists(store() / "2025-01-01_00.00.00.00"));

  // A clean-up that never runs releases the waiting checkpoint when it goes.
  created = false;
  std::thread creator;
  {
    // Destroying a StartupCleanup that never ran also releases the waiter, so the creation
    // finishes instead of blocking forever.
    cp::StartupCleanup never_run;
    creator = create_in_thread(id, created);
  }
  creator.join();
  EXPECT_TRUE(created.load());
  EXPECT_TRUE(fs::is_directory(store() / id));
}

}  // namespace
