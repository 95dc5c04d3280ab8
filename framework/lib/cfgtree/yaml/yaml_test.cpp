#include "framework/lib/cfgtree/yaml/yaml.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/lib/cfgtree/errors.h"
#include "framework/lib/cfgtree/options.h"
#include "framework/lib/cfgtree/unpack.h"
#include "framework/lib/cfgtree/value.h"

namespace framework::lib::cfgtree::yaml {
namespace {

const Options kFramework = {PathSep(".")};

// The decoded tree's natural form as JSON, or the error text.
std::string Decoded(std::string_view text) {
  auto cfg = NewConfig(text, kFramework);
  if (!cfg) return cfg.error().Error();
  options opts = makeOptions(kFramework);
  auto v = reifyConfig(**cfg, opts);
  if (!v) return v.error().Error();
  std::string out;
  if (lang::error err = lang::json::Write(out, v->IsNull() ? lang::Value::NewMap() : *v)) return err.Error();
  return out;
}

TEST(YAML, Scalars) {
  struct Row {
    std::string input;
    std::string want;
  };
  const Row rows[] = {
      {"a: yes\nb: Off\nc: ~\nd: 0x1F\ne: 017\nf: 1_000\ng: .5", R"({"a":true,"b":false,"c":null,"d":31,"e":15,"f":1000,"g":0.5})"},
      {"a: 08\nb: 2001-12-14\nc: 12:30\nd: '123'\ne: |\n  123\n", R"({"a":8,"b":"2001-12-14","c":"12:30","d":"123","e":"123\n"})"},
      {"a: 9223372036854775808\nb: 18446744073709551616", R"({"a":9223372036854775808,"b":18446744073709551616})"},
      {"a: -0x10\nb: +5\nc: 1e3\nd: 0b101\ne: 0o17", R"({"a":-16,"b":5,"c":1000,"d":5,"e":15})"},
      {"a: +inf\nb: hello world\nc: .\nd: -x", R"({"a":"+inf","b":"hello world","c":".","d":"-x"})"},
      {"a: !!binary aGk=\nb: !foo bar\nc: !!str 12\nd: !!int \"12\"\ne: \"yes\"", R"({"a":"hi","b":"bar","c":"12","d":12,"e":"yes"})"},
      {"a: !!binary |\n  aGVs\n  bG8=\n", R"({"a":"hello"})"},
      {"a: ! 12", R"({"a":"12"})"},
  };
  for (const Row& row : rows) EXPECT_EQ(Decoded(row.input), row.want) << row.input;

  lang::Value v;
  ASSERT_FALSE(decode("a: -.inf\nb: .NaN", v));
  EXPECT_TRUE(std::isinf(v.Find("a")->AsFloat()) && v.Find("a")->AsFloat() < 0);
  EXPECT_TRUE(std::isnan(v.Find("b")->AsFloat()));
}

TEST(YAML, KeysAnchorsAndMerges) {
  struct Row {
    std::string input;
    std::string want;
  };
  const Row rows[] = {
      {"a.b: 1\n'c.d': 2\n\"e.f\": 3", R"({"a":{"b":1},"c.d":2,"e.f":3})"},
      {"true: x\n~: w\nnull: z\ny: v", R"({"null":"z","true":"x","y":"v","~":"w"})"},
      {"base: &b {k: 1, m: 1}\nx: {<<: *b, k: 2}\ny: {k: 2, <<: *b}",
       R"({"base":{"k":1,"m":1},"x":{"k":2,"m":1},"y":{"k":1,"m":1}})"},
      {"p: &p {a: 1}\nq: &q {a: 2, b: 2}\nr: {<<: [*p, *q]}", R"({"p":{"a":1},"q":{"a":2,"b":2},"r":{"a":1,"b":2}})"},
      {"r: {<<: {a: 1}, \"<<\": 2}", R"({"r":{"\u003c\u003c":2,"a":1}})"},
      {"r: {!!merge <<: {a: 1}}", R"({"r":{"a":1}})"},
      {"early: *later\nx: &later [1, 2]", R"({"early":[1,2],"x":[1,2]})"},
      {"a: &x 1\nb: &x 2\nc: *x", R"({"a":1,"b":2,"c":2})"},
      {"a: &x [1]\nb: [*x, *x]", R"({"a":[1],"b":[[1],[1]]})"},
      {"a: 1\na: 2", R"({"a":2})"},
      {"x: &k foo\n*k : 1", R"({"foo":1,"x":"foo"})"},
      {"x: &k 'a.b'\n*k : 1\ny: {*k : 2}", R"({"a.b":1,"x":"a.b","y":{"a.b":2}})"},
      {"a: 1\n---\nb: 2", R"({"a":1})"},
      {"", "{}"},
      {"# only a comment\n", "{}"},
      {"~", "{}"},
  };
  for (const Row& row : rows) EXPECT_EQ(Decoded(row.input), row.want) << row.input;

  // Quoted keys keep their quotes in the decoded map; the tree's paths drop them.
  lang::Value v;
  ASSERT_FALSE(decode("'a.b': 1\n\"c\": 2\nd: 3", v));
  std::string out;
  ASSERT_FALSE(lang::json::Write(out, v));
  EXPECT_EQ(out, R"({"\"c\"":2,"'a.b'":1,"d":3})");
}

TEST(YAML, Errors) {
  struct Row {
    std::string input;
    std::string want;
  };
  const Row rows[] = {
      {"a: !!float 1", "yaml: cannot decode !!int `1` as a !!float"},
      {"a: !!bool 1", "yaml: cannot decode !!int `1` as a !!bool"},
      {"a: !!int abc", "yaml: cannot decode !!str `abc` as a !!int"},
      {"!!int abc: 1", "yaml: cannot decode !!str `abc` as a !!int"},
      {"b: *x", "yaml: unknown anchor 'x' referenced"},
      {"a: &x [*x]", "yaml: anchor 'x' value contains itself"},
      {"a: {<<: 5}", "yaml: map merge requires map or sequence of maps as the value"},
      {"a: &s 1\nb: {<<: *s}", "yaml: map merge requires map or sequence of maps as the value"},
      {"a: {<<: [{k: 1}, 2]}", "yaml: map merge requires map or sequence of maps as the value"},
      {"a: {<<: *nope}", "yaml: unknown anchor 'nope' referenced"},
      {"? [a, b]\n: x", "yaml: invalid map key: []interface {}{\"a\", \"b\"}"},
      {"s: &s [a, b]\n*s : x", "yaml: invalid map key: []interface {}{\"a\", \"b\"}"},
      {"a: !!binary \"a===\"", "yaml: !!binary value contains invalid base64 data"},
      {"a: [1\nb: 2", "line 1: did not find expected ',' or ']'"},
      {"hello", "type 'string' is not supported on top level of config, only dictionary or list"},
  };
  for (const Row& row : rows) EXPECT_EQ(Decoded(row.input), row.want) << row.input;
}

TEST(YAML, ExpansionAndDepthLimits) {
  auto laughs = NewConfigWithFile("testdata/billion_laughs.yml");
  ASSERT_FALSE(laughs);
  EXPECT_EQ(laughs.error().Error(), "yaml: document contains excessive aliasing");

  // Moderate reuse of anchors stays allowed.
  std::string reuse = "a: &a {x: 1, y: [1, 2, 3]}\n";
  for (int i = 0; i < 200; i++) reuse += "k" + std::to_string(i) + ": *a\n";
  lang::Value v;
  EXPECT_FALSE(decode(reuse, v));

  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_EQ(decode(deep, v).Error(), "yaml: exceeded max depth of 10000");
}

TEST(YAML, FilesCarryTheirSource) {
  auto missing = NewConfigWithFile("testdata/missing.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Error(), "open testdata/missing.yml: no such file or directory");

  auto cfg = NewConfigWithFile("testdata/bad_array.yml", kFramework);
  ASSERT_TRUE(cfg);
  auto n = (*cfg)->Int("name", -1, kFramework);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Error(), "can not convert 'string' into 'int' accessing 'name' (source:'testdata/bad_array.yml')");
}

// ---- a tagged record tree unpacked from one file ---------------------------------------------------

struct Common {
  std::string Region;
  bool Debug = true;
};
DESCRIBE_RECORD(Common, NO_BASES, (Region, R"(config:"region")"), (Debug, R"(config:"debug")"));

struct Node {
  std::string Name;
  int Port = 0;
  uint8_t Weight = 0;
};
DESCRIBE_RECORD(Node, NO_BASES, (Name, R"(config:"name")"), (Port, R"(config:"port" validate:"min=1")"),
                (Weight, R"(config:"weight")"));

struct Cluster {
  Common Base;
  std::string Name;
  bool Enabled = false;
  int Mask = 0;
  int Mode = 0;
  double Ratio = 0;
  std::string Greeting;
  std::string AppName;
  lang::Duration Timeout;
  lang::Duration Interval;
  lang::Duration Grace;
  SecretString Password;
  SecretString Token;
  std::vector<std::string> Tags = {"default"};
  std::vector<Node> Nodes = {Node{"seed", 1, 1}, Node{"spare", 2, 2}};
  std::map<std::string, Node> Zones;
  std::array<int, 3> Slots{};
};
DESCRIBE_RECORD(Cluster, NO_BASES,
                (Base, R"(config:",inline")"),
                (Name, R"(config:"name" validate:"required")"),
                (Enabled, R"(config:"enabled")"),
                (Mask, R"(config:"mask")"),
                (Mode, R"(config:"mode")"),
                (Ratio, R"(config:"ratio")"),
                (Greeting, R"(config:"greeting")"),
                (AppName, R"(config:"\"app.name\"")"),
                (Timeout, R"(config:"timeout" validate:"min=5s")"),
                (Interval, R"(config:"interval")"),
                (Grace, R"(config:"grace")"),
                (Password, R"(config:"password")"),
                (Token, R"(config:"token")"),
                (Tags, R"(config:"tags,append")"),
                (Nodes, R"(config:"nodes,replace")"),
                (Zones, R"(config:"zones")"),
                (Slots, R"(config:"slots")"));

lang::Result<Resolved> keystore(const std::string& name) {
  if (name == "keystore.pw") return Resolved{"s3cret", parse::LiteralParseConfig};
  return lang::Fail(ReasonMissingField);
}

lang::error UnpackFile(const std::string& path, Cluster& c) {
  auto cfg = NewConfigWithFile(path, {PathSep("."), VarExp});
  if (!cfg) return cfg.error();
  return Unpack(*cfg, &c, {PathSep("."), Resolve(keystore)});
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(YAML, FixtureUnpacksIntoGoldenRecord) {
  Cluster c;
  c.Timeout = lang::Duration::Seconds(10);
  lang::error err = UnpackFile("testdata/cluster.yml", c);
  ASSERT_FALSE(err) << err.Error();
  auto got = lang::json::Encode(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ReadFile("testdata/cluster.golden.json"));
  // Printing shows the reference or the mask; Get gives the secret.
  EXPECT_EQ(c.Password.Get(), "s3cret");
  EXPECT_EQ(c.Token.Get(), "Bearer s3cret");
}

TEST(YAML, FixtureErrors) {
  struct Row {
    std::string file;
    std::string want;
  };
  const Row rows[] = {
      {"testdata/bad_float.yml", "yaml: cannot decode !!int `1` as a !!float"},
      {"testdata/bad_array.yml",
       "array of length 2 does not meet required length 3 accessing 'slots' (source:'testdata/bad_array.yml')"},
      {"testdata/bad_duration.yml", "requires duration >= 5s accessing 'timeout' (source:'testdata/bad_duration.yml')"},
  };
  for (const Row& row : rows) {
    Cluster c;
    c.Timeout = lang::Duration::Seconds(10);
    lang::error err = UnpackFile(row.file, c);
    EXPECT_EQ(err ? err.Error() : "<nil>", row.want) << row.file;
  }
}

}  // namespace
}  // namespace framework::lib::cfgtree::yaml
