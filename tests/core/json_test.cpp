/*
 * Checks the core JSON encoder and parser, and the time formatting, against a shared file of
 * reference vectors and against hand-written cases. The vectors file is parsed once and then
 * cached. Float cases rebuild each double from its bit pattern, string cases rebuild their input
 * from hex, and the encoded text is compared with the expected column. Other tests cover sorted
 * versus insertion-ordered objects, two-space indentation, exact large integers, the nesting-depth
 * limit, deep key sorting, RFC 3339 round trips, and how invalid UTF-8 is replaced.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include "core/json.h"
#include "core/utf8.h"
#include "core/time.h"

using tamro::core::Json;

namespace {

// Parses the vectors file from the TAMRO_TEST_DATA directory on the first call only. The
// function-local static hands the same document to every later test, and the language makes its
// initialization thread-safe.
const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(TAMRO_TEST_DATA) + "/wire-encoding-vectors.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}

std::string unhex(const std::string& hex) {
  std::string out;
  // Turns each pair of hex digits into one byte, so "4142" becomes "AB". The i + 1 < size guard
  // drops a trailing odd digit instead of reading past the end.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(CoreJson, FloatsMatchReferenceVectors) {
  for (const auto& c : vectors()["floats"]) {
    // The bit pattern is stored as a decimal string so that all 64 bits survive being carried in
    // JSON. bit_cast then turns that pattern into the exact double under test.
    const double d = std::bit_cast<double>(static_cast<uint64_t>(std::stoull(c["bits"].get<std::string>())));
    auto got = tamro::core::encode_json(Json(d));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c["go"].get<std::string>()) << "bits " << c["bits"];
  }
}

TEST(CoreJson, NonFiniteNumbersMakeTheDocumentUnencodable) {
  // A single non-finite member anywhere makes the whole document fail to encode, even beside valid
  // members. The error names the value: NaN here, and +Inf for the positive infinity below.
  Json doc = {{"ok", 1}, {"bad", std::nan("")}};
  auto r = tamro::core::encode_json(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  r = tamro::core::encode_json(Json::array({std::numeric_limits<double>::infinity()}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: +Inf");
}

TEST(CoreJson, StringsAndQuotingMatchReferenceVectors) {
  for (const auto& c : vectors()["strings"]) {
    const std::string in = unhex(c["input_hex"].get<std::string>());
    auto got = tamro::core::encode_json(Json(in));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c["go"].get<std::string>()) << c["input_hex"];
    // quote is compared with its own expected column, go_q, separately from the encoder's output
    // for the same input.
    EXPECT_EQ(tamro::core::quote(in), c["go_q"].get<std::string>()) << c["input_hex"];
  }
}

TEST(CoreJson, FreeFormObjectsSortByteWiseWhileRecordsKeepOrder) {
  Json m = Json::object();
  m["b"] = 1;
  m["a"] = 2;
  m["B"] = 3;
  m["_x"] = 4;
  m["a_b"] = 5;
  m["ab"] = 6;
  m["z"] = nullptr;
  m["nilslice"] = nullptr;
  m["list"] = Json::array();
  Json nested = Json::object();
  nested["y"] = 1;
  nested["x"] = 2;
  // Sorting applies to one object at a time, so the nested object is sorted on its own before it
  // is stored. The outer object is sorted only when it is encoded.
  m["nested"] = tamro::core::sorted_keys(nested);
  auto got = tamro::core::encode_json(tamro::core::sorted_keys(m));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, vectors()["sorted_map"].get<std::string>());

  // An object that never passes through sorted_keys is encoded in insertion order, so zeta stays
  // ahead of alpha.
  Json record = Json::object();
  record["zeta"] = 1;
  record["alpha"] = Json::object({{"y", 1}});
  EXPECT_EQ(*tamro::core::encode_json(record), R"({"zeta":1,"alpha":{"y":1}})");
  // Only the top level of a free-form object is reordered: a record inside keeps its field order.
  Json outer = Json::object();
  outer["z"] = 1;
  outer["a"] = record;
  EXPECT_EQ(*tamro::core::encode_json(tamro::core::sorted_keys(outer)), R"({"a":{"zeta":1,"alpha":{"y":1}},"z":1})");
}

TEST(CoreJson, IndentedUsesTwoSpaces) {
  Json doc = Json::object();
  doc["a"] = 1;
  doc["l"] = Json::array({"x"});
  doc["e"] = Json::array();
  // Each element of a non-empty array goes on its own line, indented two spaces deeper than its
  // parent, while an empty array stays as [] on one line.
  EXPECT_EQ(*tamro::core::encode_json_indented(doc), "{\n  \"a\": 1,\n  \"l\": [\n    \"x\"\n  ],\n  \"e\": []\n}");
}

TEST(CoreJson, ParseKeepsExactIntegersAndReportsErrors) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. The text round-trips only if
  // the parser keeps integers as integers.
  auto j = tamro::core::parse_json(R"({"v":9007199254740993,"n":-5})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*tamro::core::encode_json(*j), R"({"v":9007199254740993,"n":-5})");
  EXPECT_FALSE(tamro::core::parse_json("{").has_value());
}

TEST(CoreJson, ParseRefusesDocumentsNestedTooDeep) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxJsonDepth levels of nesting still parse. One level more, and a far deeper 100000,
  // are both refused with the same message.
  EXPECT_TRUE(tamro::core::parse_json(nested(tamro::core::kMaxJsonDepth)).has_value());
  for (size_t depth : {tamro::core::kMaxJsonDepth + 1, size_t{100000}}) {
    auto j = tamro::core::parse_json(nested(depth));
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().message(), "json: nesting exceeds 100 levels");
  }
  // Brackets inside strings, escaped quotes included, are not nesting.
  EXPECT_EQ(tamro::core::json_nesting_depth(R"({"a":"[[[\"{{{","b":[{}]})"), 3u);
}

TEST(CoreJson, DeepSortInPlaceSortsEveryLevel) {
  auto j = *tamro::core::parse_json(R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":null})");
  // sort_keys_deep changes j in place and reorders objects at every depth, including objects
  // inside arrays.
  tamro::core::sort_keys_deep(j);
  EXPECT_EQ(*tamro::core::encode_json(j), R"({"a":null,"b":{"a":[{"x":3,"y":2}],"z":1}})");
}

TEST(CoreTime, FormatsAndParsesReferenceVectors) {
  for (const auto& c : vectors()["times"]) {
    const std::string ns = c["unix_nano_or_zero"].get<std::string>();
    // The word "zero" stands for a default-constructed Time rather than a nanosecond count. Every
    // case must format to the expected text and parse back to an equal value.
    tamro::core::Time t = ns == "zero" ? tamro::core::Time() : tamro::core::Time::from_unix_nano(std::stoll(ns));
    EXPECT_EQ(t.rfc3339(), c["rfc3339nano"].get<std::string>());
    auto back = tamro::core::Time::parse_rfc3339(c["rfc3339nano"].get<std::string>());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  auto offset = tamro::core::Time::parse_rfc3339("2026-12-14T06:19:24+02:00");
  ASSERT_TRUE(offset.has_value());
  // An offset is folded into UTC on output, so 06:19 at +02:00 becomes 04:19Z.
  EXPECT_EQ(offset->rfc3339(), "2026-12-14T04:19:24Z");
  // A space in place of the T separator makes the text invalid.
  EXPECT_FALSE(tamro::core::Time::parse_rfc3339("2026-12-14 04:19:24").has_value());
  // One nanosecond before the epoch has to borrow a whole second, giving 23:59:59 and nine nines,
  // rather than a negative fraction.
  EXPECT_EQ(tamro::core::Time::from_unix_nano(-1).rfc3339(), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace

namespace {

// Text made valid as the wire encoding writes it: one U+FFFD for each byte that starts no valid
// sequence, valid text unchanged.
TEST(CoreJson, ValidUtf8ReplacesAsTheWireEncodingDoes) {
  const std::vector<std::string> cases = {
      "plain", "\xc3\xa9t\xc3\xa9", "\xff", "a\xc3(", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xc0\xaf", std::string("a\0b", 3), "\xf0\x9f\x98\x80", "\x1b[31m"};
  for (const auto& s : cases) {
    const std::string v = tamro::core::valid_utf8(s);
    std::string direct, viaValid;
    tamro::core::append_json_string(direct, s);
    tamro::core::append_json_string(viaValid, v);
    // The check compares parsed values, not encoded text, so only the decoded string counts.
    EXPECT_EQ(Json::parse(viaValid), Json::parse(direct)) << s;
    // The output of valid_utf8 passes through valid_utf8 again unchanged.
    EXPECT_EQ(tamro::core::valid_utf8(v), v) << s;
  }
  EXPECT_EQ(tamro::core::valid_utf8("hi\xff\xc3("), "hi\xef\xbf\xbd\xef\xbf\xbd(");
}

}  // namespace
