// The provider envelopes of tool declarations.

#include <stdexcept>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/capability_support.hpp"

namespace quarvo::ai::tools {
namespace {

using nlohmann::ordered_json;

const ordered_json STRICT = ordered_json::parse(
    R"({"name":"a","description":"A","parameters":{"type":"object","properties":{"p":{"type":"string","description":"P"}}},"strict":true})");
const ordered_json LOOSE = ordered_json::parse(R"({"name":"b","description":"B","parameters":{"type":"object"}})");

TEST(Shims, WrapEachDeclarationInOrder) {
  const ordered_json decls = ordered_json::array({STRICT, LOOSE});
  EXPECT_EQ(generic_shim(decls).dump(), R"([{"type":"function","function":)" + STRICT.dump() +
                                            R"(},{"type":"function","function":)" + LOOSE.dump() + "}]");
  EXPECT_EQ(
      openai_shim(decls).dump(),
      R"([{"type":"function","name":"a","description":"A","parameters":{"type":"object","properties":{"p":{"type":"string","description":"P"}}},"strict":true},{"type":"function","name":"b","description":"B","parameters":{"type":"object"}}])");
  EXPECT_EQ(generic_shim(ordered_json::array()), ordered_json::array());
  EXPECT_EQ(openai_shim(ordered_json::array()), ordered_json::array());
}

TEST(Shims, ResultsShareNothingWithTheDeclarations) {
  ordered_json decls = ordered_json::array({STRICT});
  ordered_json nested = generic_shim(decls);
  ordered_json flat = openai_shim(decls);
  nested[0]["function"]["parameters"]["properties"]["p"]["description"] = "changed";
  flat[0]["parameters"]["properties"]["p"]["description"] = "changed";
  EXPECT_EQ(decls[0], STRICT);
  decls[0]["description"] = "changed";
  EXPECT_EQ(generic_shim(ordered_json::array({STRICT}))[0]["function"], STRICT);
  EXPECT_EQ(openai_shim(ordered_json::array({STRICT}))[0]["description"], "A");
}

TEST(Shims, OwnTypeKeyAndElementsThatAreNotMaps) {
  const ordered_json typed = ordered_json::parse(R"({"name":"c","type":"custom"})");
  EXPECT_EQ(openai_shim(ordered_json::array({typed})).dump(), R"([{"type":"custom","name":"c"}])");
  EXPECT_THROW(openai_shim(ordered_json::array({nullptr})), std::invalid_argument);
  EXPECT_THROW(openai_shim(ordered_json::array({STRICT, 3})), std::invalid_argument);
  EXPECT_EQ(generic_shim(ordered_json::array({nullptr})).dump(), R"([{"type":"function","function":null}])");
}

}  // namespace
}  // namespace quarvo::ai::tools
