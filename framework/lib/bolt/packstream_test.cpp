#include "framework/lib/bolt/packstream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace framework::lib::bolt {
namespace {

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(PackStreamTest, EncodesEachKindInItsShortestForm) {
  struct Case {
    const char* name;
    Value value;
    const char* want;
  } cases[] = {
      {"null", Value(), "C0"},
      {"true", Value(true), "C3"},
      {"false", Value(false), "C2"},
      {"tiny int", Value(int64_t{1}), "01"},
      {"tiny negative", Value(int64_t{-16}), "F0"},
      {"int8", Value(int64_t{-17}), "C8 EF"},
      {"largest tiny", Value(int64_t{127}), "7F"},
      {"int16", Value(int64_t{128}), "C9 00 80"},
      {"negative int16", Value(int64_t{-129}), "C9 FF 7F"},
      {"int32", Value(int64_t{32768}), "CA 00 00 80 00"},
      {"int64", Value(int64_t{2147483648}), "CB 00 00 00 00 80 00 00 00"},
      {"float", Value(1.1), "C1 3F F1 99 99 99 99 99 9A"},
      {"empty string", Value(""), "80"},
      {"string", Value("a"), "81 61"},
      {"string of 16", Value(std::string(16, 'x')), "D0 10 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78"},
      {"bytes", Value(Bytes{"\x01"}), "CC 01 01"},
      {"empty list", Value(List{}), "90"},
      {"list", Value(List{Value(int64_t{1}), Value("a")}), "92 01 81 61"},
      {"map", Value(Map{{"a", Value(int64_t{1})}}), "A1 81 61 01"},
      {"date", Value(Date{19000}), "B1 44 C9 4A 38"},
      {"point", Value(Point2D{4326, 1, 2}), "B3 58 C9 10 E6 C1 3F F0 00 00 00 00 00 00 C1 40 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(Encode(out, c.value)) << c.name;
    EXPECT_EQ(Hex(out), c.want) << c.name;
    auto back = Decode(out);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Error();
    EXPECT_TRUE(*back == c.value) << c.name;
  }
}

TEST(PackStreamTest, LargeSizesUseWiderMarkers) {
  struct Case {
    size_t n;
    const char* head;
  } cases[] = {{255, "D0 FF"}, {256, "D1 01 00"}, {65536, "D2 00 01 00 00"}};
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(Encode(out, Value(std::string(c.n, 'y'))));
    EXPECT_EQ(Hex(out.substr(0, out.size() - c.n)), c.head) << c.n;
    auto back = Decode(out);
    ASSERT_TRUE(back) << c.n;
    EXPECT_EQ(back->As<std::string>()->size(), c.n);
  }
}

TEST(PackStreamTest, GraphAndTemporalStructuresRoundTrip) {
  Node a{1, "4:db:1", {"Doc", "Page"}, Map{{"title", Value("A")}}};
  Node b{2, "4:db:2", {}, Map{}};
  Node c{3, "4:db:3", {"Doc"}, Map{}};
  Relationship ab{10, "5:db:10", 1, "4:db:1", 2, "4:db:2", "LINKS", Map{{"w", Value(0.5)}}};
  Relationship cb{11, "5:db:11", 3, "4:db:3", 2, "4:db:2", "LINKS", Map{}};  // against the path's direction
  struct Case {
    const char* name;
    Value value;
  } cases[] = {
      {"node", Value(a)},
      {"relationship", Value(ab)},
      {"unbound relationship", Value(UnboundRelationship{7, "5:db:7", "T", Map{}})},
      {"path with a reversed step", Value(Path{{a, b, c}, {ab, cb}})},
      {"path of one node", Value(Path{{a}, {}})},
      {"path revisiting a node", Value(Path{{a, b, a}, {ab, ab}})},
      {"time", Value(Time{3600LL * 1000000000, -7200})},
      {"local time", Value(LocalTime{1})},
      {"date-time", Value(DateTime{1700000000, 5, 3600})},
      {"zone-id date-time", Value(DateTimeZoneId{1700000000, 0, "Europe/Berlin"})},
      {"local date-time", Value(LocalDateTime{-1, 999999999})},
      {"duration", Value(Duration{14, 3, -5, 7})},
      {"point 3D", Value(Point3D{9157, 1, 2, 3})},
      {"unknown structure", Value(Structure{'Z', {Value(int64_t{1})}})},
      {"nested", Value(List{Value(Map{{"n", Value(a)}}), Value(List{Value(ab)})})},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(Encode(out, c.value)) << c.name;
    auto back = Decode(out);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Error();
    EXPECT_TRUE(*back == c.value) << c.name;
  }
}

TEST(PackStreamTest, PathIsRebuiltFromTheWireIndices) {
  // Nodes 1 and 2, one relationship 2->1 walked backwards: indices [-1, 1].
  const std::string wire = Unhex(
      "B3 50 92 B4 4E 01 90 A0 81 61 B4 4E 02 90 A0 81 62 91 B4 72 0A 81 52 A0 81 72 92 FF 01");
  auto v = Decode(wire);
  ASSERT_TRUE(v) << v.error().Error();
  const Path* p = v->As<Path>();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Nodes.size(), 2u);
  ASSERT_EQ(p->Relationships.size(), 1u);
  EXPECT_EQ(p->Relationships[0].StartId, 2);
  EXPECT_EQ(p->Relationships[0].EndId, 1);
  EXPECT_EQ(p->Relationships[0].StartElementId, "b");
  EXPECT_EQ(p->Relationships[0].EndElementId, "a");
  EXPECT_EQ(p->Relationships[0].ElementId, "r");
}

TEST(PackStreamTest, OlderFormsAreRead) {
  struct Case {
    const char* name;
    const char* hex;
    Value want;
  } cases[] = {
      // Bolt 4.4: no element ids.
      {"node without element id", "B3 4E 01 91 81 4C A0", Value(Node{1, "", {"L"}, Map{}})},
      {"relationship without element ids", "B5 52 01 02 03 81 54 A0", Value(Relationship{1, "", 2, "", 3, "", "T", Map{}})},
      // Local seconds 3600 at +01:00 are 0 in UTC.
      {"offset date-time in local time", "B3 46 C9 0E 10 00 C9 0E 10", Value(DateTime{0, 0, 3600})},
  };
  for (const Case& c : cases) {
    auto v = Decode(Unhex(c.hex));
    ASSERT_TRUE(v) << c.name << ": " << v.error().Error();
    EXPECT_TRUE(*v == c.want) << c.name;
  }
}

TEST(PackStreamTest, MalformedInputIsAnErrorNeverACrash) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated int64", Unhex("CB 00 00")},
      {"string longer than the data", Unhex("D2 7F FF FF FF 61")},
      {"list count beyond the data", Unhex("D6 7F FF FF FF 01")},
      {"map count beyond the data", Unhex("DA 7F FF FF FF")},
      {"map key not a string", Unhex("A1 01 02")},
      {"unknown marker", Unhex("C4")},
      {"trailing bytes", Unhex("01 02")},
      {"node with wrong field count", Unhex("B2 4E 01 90")},
      {"node label not a string", Unhex("B4 4E 01 91 01 A0 80")},
      {"path index out of range", Unhex("B3 50 91 B4 4E 01 90 A0 80 90 92 01 05")},
      {"path with odd indices", Unhex("B3 50 91 B4 4E 01 90 A0 80 90 91 01")},
      {"path node not a node", Unhex("B3 50 91 01 90 90")},
      {"date with a string", Unhex("B1 44 80")},
      {"zone-id date-time in local time", Unhex("B3 66 01 02 81 5A")},
      {"structure header cut", Unhex("B1")},
      {"offset date-time overflowing", Unhex("B3 46 CB 80 00 00 00 00 00 00 00 00 01")},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.bytes);
    EXPECT_FALSE(v) << c.name;
    if (!v) {
      EXPECT_NE(v.error().Error().find("packstream: "), std::string::npos) << c.name << ": " << v.error().Error();
    }
  }
}

TEST(PackStreamTest, DeepNestingIsRefused) {
  std::string deep(kMaxDepth + 2, '\x91');
  deep += '\x01';
  EXPECT_FALSE(Decode(deep));
  std::string fine(kMaxDepth - 1, '\x91');
  fine += '\x01';
  EXPECT_TRUE(Decode(fine));
}

TEST(PackStreamTest, PathWhoseStepsDoNotJoinIsNotEncoded) {
  Node a{1, "a", {}, {}}, b{2, "b", {}, {}};
  Relationship elsewhere{5, "r", 7, "x", 8, "y", "T", {}};
  std::string out;
  EXPECT_TRUE(Encode(out, Value(Path{{a, b}, {elsewhere}})));
  EXPECT_TRUE(Encode(out, Value(Path{{a, b}, {}})));
}

TEST(PackStreamTest, FloatsKeepEveryBit) {
  for (double d : {0.0, -0.0, 0.1234567, 1e300, -5e-324, std::nan("")}) {
    for (const Value& v : {Value(d), Value(Point2D{7203, d, -d}), Value(Point3D{9157, d, 1, d})}) {
      std::string out;
      ASSERT_FALSE(Encode(out, v));
      auto back = Decode(out);
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == v) << d;
    }
  }
  EXPECT_FALSE(Value(0.0) == Value(-0.0));
}

}  // namespace
}  // namespace framework::lib::bolt
