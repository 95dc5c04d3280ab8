/*
 * Builds the tree of clauses that describes a search, prints it and simplifies it. A leaf carries
 * a field, an operator and a value; a boolean clause holds children in four lists, one for each
 * kind. The factories return shared pointers, so a clause can sit in several places and a change
 * to it shows in each. Lists and single clauses can also travel inside a generic value, marked by
 * a type descriptor that is checked when they are taken out again.
 */
#include "framework/core/orm/clause.h"

#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"

namespace framework::core::orm {

namespace {

// Casts without a check, relying on kClauseListType being attached to ClauseList objects only. A
// boolean child adds no text, as toString is empty for it.
void FormatClauseList(std::string& out, const void* object, const lang::FormatSpec&) {
  const auto& list = *static_cast<const ClauseList*>(object);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i] ? list[i]->toString() : "<nil>";
  }
  out += ']';
}

void FormatOneClause(std::string& out, const void* object, const lang::FormatSpec&) {
  out += static_cast<const Clause*>(object)->toString();
}

// HybridClauses and NestedClause recognise these descriptors by address, not by name, so there
// must be one object of each; a copy with the same text would not match.
const lang::NativeType kClauseListType{"[]*orm.Clause", &FormatClauseList};
const lang::NativeType kClauseType{"*orm.Clause", &FormatOneClause};

const ClauseList& EmptyList() {
  // Allocated once and never destroyed, so references to it stay valid even while other statics
  // are torn down at exit.
  static const ClauseList* empty = new ClauseList;
  return *empty;
}

ClauseList* MutableList(Clause& c, std::string_view kind) {
  if (kind == kFilterBool) return &c.FilterClauses;
  if (kind == kMustBool) return &c.MustClauses;
  if (kind == kShouldBool) return &c.ShouldClauses;
  if (kind == kMustNotBool) return &c.MustNotClauses;
  return nullptr;
}

// Whether a clause adds nothing to a search and can be dropped.
bool IsEmptyClause(const Clause& c) {
  // Both parts must be missing. A hybrid leaf has no field but has a value, and a semantic leaf
  // has a null value but a field, so both are kept.
  if (c.IsLeaf()) return c.Field.empty() && c.Value.IsNull();
  // Looks at direct children only, which is enough in simplifyList because the clause has been
  // simplified just before.
  return c.NumOfClauses() == 0;
}

}  // namespace

std::string BoolTypeString(std::string_view t) {
  if (t == kMustBool) return "Must";
  if (t == kFilterBool) return "Filter";
  if (t == kShouldBool) return "Should";
  if (t == kMustNotBool) return "MustNot";
  return "UnknownBoolType";
}

std::string Sort::String() const { return lang::Sprintf("%s:%s", Field, SortType); }

// Like Parameter, this needs a clause already owned by a shared_ptr, as the factories make them;
// shared_from_this throws on one that is not.
ClauseRef Clause::SetBoost(float boost) {
  Boost = boost;
  return shared_from_this();
}

// Parameters are created on first use. A leaf that received them through newLeaf shares them with
// whoever else holds that pointer.
ClauseRef Clause::Parameter(param::ParaKey key, lang::Value value) {
  if (!Parameters) Parameters = std::make_shared<param::Parameters>();
  Parameters->Set(key, std::move(value));
  return shared_from_this();
}

size_t Clause::NumOfClauses() const {
  return FilterClauses.size() + MustClauses.size() + ShouldClauses.size() + MustNotClauses.size();
}

std::string Clause::toString() const {
  if (!IsLeaf()) return {};
  lang::Value params = Parameters ? Parameters->Data.ToValue() : lang::Value();
  return lang::Sprintf("{Field: %s, Operator: %s, Value: %v, Parameters: %v}", Field, Operator, Value, params);
}

// Each level indents by two spaces. A boolean clause with one Must leaf at depth 0 prints "Must:"
// and, one level deeper, "  Query: {...}". Empty lists get no heading and null children are
// skipped.
std::string Clause::toStringIndented(int depth) const {
  std::string indent;
  for (int i = 0; i < depth; ++i) indent += "  ";
  std::string out;
  if (IsLeaf()) out += indent + "Query: " + toString() + "\n";
  const std::pair<const char*, const ClauseList*> lists[] = {
      {"Filter:", &FilterClauses}, {"Must:", &MustClauses}, {"Should:", &ShouldClauses}, {"MustNot:", &MustNotClauses}};
  for (const auto& [heading, list] : lists) {
    if (list->empty()) continue;
    out += indent + heading + "\n";
    for (const ClauseRef& child : *list) {
      if (child) out += child->toStringIndented(depth + 1);
    }
  }
  return out;
}

lang::Value ClauseListValue(ClauseList clauses) {
  return lang::Value::NativeOf(std::make_shared<const ClauseList>(std::move(clauses)), &kClauseListType);
}

// Returns a copy of the list, but its entries still point to the same clauses. A value of another
// type gives an empty list.
ClauseList HybridClauses(const lang::Value& v) {
  if (!v.IsNative() || v.native_type() != &kClauseListType) return {};
  return *static_cast<const ClauseList*>(v.native_object());
}

lang::Value ClauseValue(ClauseRef clause) {
  if (!clause) return {};
  // The handle shares ownership and points at the Clause itself, which is what FormatOneClause and
  // NestedClause cast back to.
  return lang::Value::NativeOf(std::shared_ptr<const void>(std::move(clause)), &kClauseType);
}

ClauseRef NestedClause(const lang::Value& v) {
  if (!v.IsNative() || v.native_type() != &kClauseType) return nullptr;
  // Removes the const that ClauseValue added. The result is the original clause, so edits to it
  // show wherever it is held.
  return std::const_pointer_cast<Clause>(std::static_pointer_cast<const Clause>(v.native_handle()));
}

// ---- leaves ------------------------------------------------------------------------

ClauseRef newLeaf(std::string field, std::string_view op, lang::Value value,
                  std::shared_ptr<param::Parameters> parameters) {
  auto c = std::make_shared<Clause>();
  c->Field = std::move(field);
  c->Operator = std::string(op);
  c->Value = std::move(value);
  c->Parameters = std::move(parameters);
  return c;
}

ClauseRef MatchQuery(std::string field, lang::Value value) { return newLeaf(std::move(field), kMatch, std::move(value)); }

// The fields become one comma-separated text: "title" and "body" are stored as "title,body".
ClauseRef MultiMatchQuery(const std::vector<std::string>& fields, lang::Value value) {
  return newLeaf(util::JoinArray(fields, ","), kMultiMatch, std::move(value));
}

ClauseRef PrefixQuery(std::string field, lang::Value value) {
  return newLeaf(std::move(field), kPrefix, std::move(value));
}

ClauseRef FuzzyQuery(std::string field, lang::Value value, int fuzziness) {
  return newLeaf(std::move(field), kFuzzy, std::move(value))->Parameter("fuzziness", fuzziness);
}

ClauseRef MatchPhraseQuery(std::string field, std::string text, int slop) {
  return newLeaf(std::move(field), kMatchPhrase, std::move(text))->Parameter("slop", slop);
}

ClauseRef ExistsQuery(std::string field) { return newLeaf(std::move(field), kExists, true); }

ClauseRef TermQuery(std::string field, lang::Value value) { return newLeaf(std::move(field), kTerm, std::move(value)); }

ClauseRef TermsQuery(std::string field, lang::List values) {
  return newLeaf(std::move(field), kTerms, lang::Value(std::move(values)));
}

ClauseRef SemanticQuery(std::string field, std::string queryText, int candidates, std::string queryStrategy) {
  // The query text goes into the parameters and the value stays null. A candidate count of zero or
  // less and an empty strategy are left out rather than stored.
  ClauseRef c = newLeaf(std::move(field), kSemantic, lang::Value());
  c->Parameter("query_text", std::move(queryText));
  if (candidates > 0) c->Parameter("candidates", candidates);
  if (!queryStrategy.empty()) c->Parameter("query_strategy", std::move(queryStrategy));
  return c;
}

// The queries sit in the value, not in the four lists, so simplifyClause, which descends through
// the lists only, leaves them as they are.
ClauseRef HybridQuery(ClauseList queries) { return newLeaf("", kHybrid, ClauseListValue(std::move(queries))); }

RangeQueryBuilder Range(std::string field) { return RangeQueryBuilder(std::move(field)); }

// ---- boolean clauses ------------------------------------------------------------------

ClauseRef BoolQuery(std::string_view kind, ClauseList clauses) {
  auto c = std::make_shared<Clause>();
  if (clauses.empty()) return c;
  // A kind that MutableList does not know gives a clause without children; the list passed in is
  // then discarded.
  if (ClauseList* list = MutableList(*c, kind)) *list = std::move(clauses);
  return c;
}

ClauseRef MustQuery(ClauseList clauses) { return BoolQuery(kMustBool, std::move(clauses)); }
ClauseRef ShouldQuery(ClauseList clauses) { return BoolQuery(kShouldBool, std::move(clauses)); }
ClauseRef MustNotQuery(ClauseList clauses) { return BoolQuery(kMustNotBool, std::move(clauses)); }
ClauseRef BooleanQuery() { return std::make_shared<Clause>(); }

// ---- simplification -----------------------------------------------------------------------

const ClauseList& getClausesByType(const Clause* clause, std::string_view kind) {
  if (clause == nullptr) return EmptyList();
  // The const_cast only allows MutableList to be reused; the list goes out as const. The reference
  // leads into the clause and is valid no longer than it.
  if (ClauseList* list = MutableList(const_cast<Clause&>(*clause), kind)) return *list;
  return EmptyList();
}

// Edits the clause in place but may return a different one, so callers must use the result.
ClauseRef simplifyClause(ClauseRef clause) {
  if (!clause || clause->IsLeaf()) return clause;
  // Children come first, so wrappers collapse from the inside: Must[Must[a]] has its inner clause
  // reduced to a, and then the outer one too.
  clause->FilterClauses = simplifyList(clause->FilterClauses, kFilterBool);
  clause->MustClauses = simplifyList(clause->MustClauses, kMustBool);
  clause->ShouldClauses = simplifyList(clause->ShouldClauses, kShouldBool);
  clause->MustNotClauses = simplifyList(clause->MustNotClauses, kMustNotBool);
  const bool no_filter = clause->FilterClauses.empty(), no_must_not = clause->MustNotClauses.empty();
  // A single Must or Should child can stand for its parent. A lone Filter or MustNot child cannot,
  // as its list carries the meaning: no scoring, or negation.
  if (clause->MustClauses.size() == 1 && no_filter && clause->ShouldClauses.empty() && no_must_not) {
    return clause->MustClauses.front();
  }
  if (clause->ShouldClauses.size() == 1 && no_filter && clause->MustClauses.empty() && no_must_not) {
    return clause->ShouldClauses.front();
  }
  return clause;
}

ClauseList simplifyList(const ClauseList& list, std::string_view kind) {
  ClauseList out;
  out.reserve(list.size());
  // MustNot is left out because lifting the children of a double negation would turn "not (not a)"
  // into "not a".
  const bool may_splice = kind == kFilterBool || kind == kMustBool || kind == kShouldBool;
  for (const ClauseRef& item : list) {
    ClauseRef c = simplifyClause(item);
    if (!c || IsEmptyClause(*c)) continue;
    if (may_splice && !c->IsLeaf()) {
      const ClauseList& same = getClausesByType(c.get(), kind);
      // Equal counts mean the child has no other kind of clause. In a Must list, a child with Must
      // a, b is replaced by a and b; one that also has a Filter counts 2 against 3 and stays
      // whole.
      if (!same.empty() && same.size() == c->NumOfClauses()) {
        out.insert(out.end(), same.begin(), same.end());
        continue;
      }
    }
    out.push_back(std::move(c));
  }
  // The result may be empty. A boolean clause left with four empty lists is then dropped by the
  // list that contains it.
  return out;
}

DESCRIBE_RECORD(Sort, NO_BASES, (Field, ""), (SortType, ""));

}  // namespace framework::core::orm
