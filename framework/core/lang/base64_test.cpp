/*
 * Runs tables of input and expected result through the encoder and the decoders. Encoding is
 * checked as an append to existing text and decoding as a replacement of it, with the exact fault
 * offset for bad input. The string and vector forms of DecodeBase64 must agree on the good rows.
 */
#include "framework/core/lang/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace lang = framework::core::lang;

TEST(Base64, EncodesWithPadding) {
  struct {
    std::string input;
    std::string want;
  } rows[] = {
      {"", ""}, {"h", "aA=="}, {"hi", "aGk="}, {"hel", "aGVs"}, {"hello", "aGVsbG8="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& row : rows) {
    std::string out = "x";
    lang::AppendBase64(out, row.input);
    EXPECT_EQ(out, "x" + row.want) << row.input;
  }
}

TEST(Base64, DecodesAsGoStdEncoding) {
  struct {
    std::string input;
    bool ok;
    std::string want;  // decoded bytes when ok
    // Text that stops inside a quantum without padding reports where that quantum starts (QQ gives
    // 0); one that lacks its second pad reports the end of the text (QQ= gives 3).
    size_t bad;        // offset of the corrupt input otherwise
  } rows[] = {
      {"", true, "", 0},
      {"aGVsbG8=", true, "hello", 0},
      {"aGVs\nbG8=\r\n", true, "hello", 0},
      {"aA=\n=", true, "h", 0},
      {"/wD+", true, std::string("\xff\x00\xfe", 3), 0},
      {"!!", false, "", 0},
      {"QQ", false, "", 0},
      {"QUJD=", false, "", 4},
      {"QQ=", false, "", 3},
      {"QQ=A", false, "", 2},
      {"QUI=QUI=", false, "", 4},
      {"a===", false, "", 1},
  };
  for (const auto& row : rows) {
    std::string out;
    // No row expects 99, so a failure that stores no offset is caught.
    size_t bad = 99;
    EXPECT_EQ(lang::DecodeBase64(row.input, out, &bad), row.ok) << row.input;
    if (row.ok) {
      EXPECT_EQ(out, row.want) << row.input;
      std::vector<uint8_t> bytes;
      EXPECT_TRUE(lang::DecodeBase64(row.input, bytes)) << row.input;
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.want) << row.input;
    } else {
      EXPECT_EQ(bad, row.bad) << row.input;
    }
  }
}

TEST(Base64, FailureKeepsTheWholeQuantaBeforeTheFault) {
  struct {
    std::string input;
    std::string want;
    size_t bad;
  } rows[] = {
      {"Zm9v!!!!", "foo", 4},
      {"Zm9vYmFy*", "foobar", 8},
      {"Zm9vQQ", "foo", 4},
      {"QUI=QUI=", "", 4},
  };
  for (const auto& row : rows) {
    // A failed decode must also replace old contents: QUI=QUI= leaves the string empty, so the
    // padded quantum ahead of the fault is not given back.
    std::string out = "old";
    size_t bad = 99;
    EXPECT_FALSE(lang::DecodeBase64(row.input, out, &bad)) << row.input;
    EXPECT_EQ(out, row.want) << row.input;
    EXPECT_EQ(bad, row.bad) << row.input;
  }
}
