/*
 * Checks the composed error texts, the stored fields, the critical form with its trace, and the
 * predicates. Small trees built with Tree and Obj supply the paths and sources that the raise
 * functions read. The two tables hold finished errors beside the expected results, so another
 * raise function or predicate case is covered by adding a row.
 */
#include "framework/lib/cfgtree/errors.h"

#include <gtest/gtest.h>

#include "framework/lib/cfgtree/test_support.h"

namespace framework::lib::cfgtree {
namespace {

using testing::Obj;
using testing::Tree;

TEST(Errors, Texts) {
  // The literal 1 ends up as an unsigned value in the tree, which is why the rows below expect
  // 'uint' and not 'int'.
  ConfigPtr c = Tree(Obj({{"a", Obj({{"b", 1}})}}), {PathSep("."), MetaData("f.yml")});
  ConfigPtr a = c->Child("a", -1).value();
  // Taken from the child, because the root itself names no source: the duplicate-key row raised on
  // c expects a text without one.
  auto meta = a->metadata_;
  options opts = makeOptions({});
  valuePtr b = a->fields_.get("b");
  struct {
    const char* name;
    lang::error err;
    std::string want;
  } rows[] = {
      {"conversion", raiseConversion(opts, *b, ReasonTypeMismatch, "string"),
       "can not convert 'uint' into 'string' accessing 'a.b' (source:'f.yml')"},
      {"missing", raiseMissing(*a, "x"), "missing field accessing 'a.x' (source:'f.yml')"},
      {"missing message", raiseMissingMsg(*a, "x", "gone"), "gone accessing 'a.x' (source:'f.yml')"},
      {"duplicate", raiseDuplicateKey(*a, "k"), "duplicate key accessing 'a.k' (source:'f.yml')"},
      {"root has no source", raiseDuplicateKey(*c, "k"), "duplicate key accessing 'k'"},
      {"cyclic", raiseCyclicErr("a.b"), "cyclic reference detected for key: 'a.b'"},
      {"expected object", raiseExpectedObject(opts, *b),
       "required 'object', but found 'uint' in field 'a.b' (source:'f.yml')"},
      {"no parse", raiseNoParse(b->Context(), meta), "parsing dynamic configs is disabled accessing 'a.b' (source:'f.yml')"},
      {"array size", raiseArraySize(a->ctx_, meta, 2, 3),
       "array of length 2 does not meet required length 3 accessing 'a' (source:'f.yml')"},
      {"validation", raiseValidation(a->ctx_, meta, "port", ReasonRequired),
       "missing required field accessing 'a.port' (source:'f.yml')"},
      {"validation at root", raiseValidation(c->ctx_, nullptr, "", ReasonZero), "zero value accessing config"},
      {"regexp", raiseInvalidRegexp(*b, lang::NewError("bad")),
       "Failed to compile regular expression with 'bad' accessing 'a.b' (source:'f.yml')"},
      {"splice", raiseParseSplice(b->Context(), nullptr, lang::NewError("missing ']]'")),
       "missing ']]' parsing splice accessing 'a.b'"},
      {"duration", raiseInvalidDuration(*b, lang::NewError("time: invalid duration \"x\"")),
       "time: invalid duration \"x\" accessing 'a.b' (source:'f.yml')"},
      {"top level", raiseInvalidTopLevelType(lang::Value("s"), meta),
       "type 'string' is not supported on top level of config, only dictionary or list (source:'f.yml')"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.err.Error(), row.want) << row.name;
}

TEST(Errors, Fields) {
  ConfigPtr c = Tree(Obj({{"a", Obj({{"b", "x"}})}}), {PathSep("."), MetaData("f.yml")});
  // The value "x" is not a number, so reading it as an integer fails and yields an error that has
  // its path stored.
  lang::error err = c->Int("a.b", -1, {PathSep(".")}).error();
  auto* e = lang::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Path(), "a.b");
  EXPECT_EQ(e->Class(), ClassConfiguration);
  EXPECT_EQ(e->Trace(), "");
  // Without a trace, Error() and Message() give the same text; critical errors override Error()
  // and differ.
  EXPECT_EQ(e->Message(), err.Error());

  auto* v = lang::As<Error>(raiseValidation(c->ctx_, nullptr, "k", ReasonRequired));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Path(), "");  // the path is in the text only
  EXPECT_EQ(v->Reason(), ReasonRequired);

  auto* m = lang::As<Error>(raiseErr(ReasonMissingField, ""));
  EXPECT_EQ(m->Message(), "missing field");  // an empty message falls back to the reason
  // Goes through Unwrap: the raised error is not the reason object itself, but its wrap chain
  // holds it.
  EXPECT_TRUE(lang::Is(raiseMissing(*c, "x"), ReasonMissingField));
}

TEST(Errors, Critical) {
  lang::error err = raiseNil(ReasonNilConfig);
  auto* e = lang::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "(assert) config is nil");
  EXPECT_EQ(e->Class(), ClassImplementation);
  EXPECT_EQ(e->Class().Error(), "Implementation error");
  EXPECT_FALSE(e->Trace().empty());
  // Error() and Trace() format the same stored addresses, so the separate call to Trace() gives
  // the text embedded in Error().
  EXPECT_EQ(err.Error(), "(assert) config is nil\nTrace:" + e->Trace() + "\n");
  EXPECT_EQ(e->Path(), "");
  // The 23 characters are 9 for the prefix with its space, 13 for the reason and 1 for the line
  // break, so the cut falls just before "Trace:".
  EXPECT_EQ(raiseCritical(ReasonTypeMismatch, "").Error().substr(0, 23), "(assert) type mismatch\n");
}

// The last two rows hold errors that are not cfgtree Error objects. The predicates find no reason
// to read in them, so even ReasonMissingField passed by itself is critical and not missing.
TEST(Errors, Predicates) {
  ConfigPtr c = Config::New();
  struct {
    const char* name;
    lang::error err;
    bool cyclic, missing, critical;
  } rows[] = {
      {"none", nullptr, false, false, false},
      {"missing", raiseMissing(*c, "x"), false, true, false},
      {"cyclic", raiseCyclicErr("x"), true, false, false},
      {"other configuration error", raiseDuplicateKey(*c, "x"), false, false, true},
      {"plain error", lang::NewError("boom"), false, false, true},
      {"bare reason", ReasonMissingField, false, false, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isCyclicError(row.err), row.cyclic) << row.name;
    EXPECT_EQ(isMissingError(row.err), row.missing) << row.name;
    EXPECT_EQ(criticalResolveError(row.err), row.critical) << row.name;
  }
}

}  // namespace
}  // namespace framework::lib::cfgtree
