/*
 * Collects a search request and turns it into one clause tree. Clauses go into the four lists of a
 * boolean root, while paging, sorting, field lists and the free text are kept beside it. Build
 * expands the free text into must clauses and then simplifies the tree, so the text, its fuzziness
 * and the default fields have to be set before the first Build. The text can name its own field,
 * as in "title:foo"; otherwise it is tried on each default field. Setters return the builder so
 * that calls can be chained.
 */
#include "framework/core/orm/query_builder.h"

#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/dynamic_value.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/utf8.h"

namespace framework::core::orm {

namespace {

template <class T>
void Append(std::vector<T>& to, std::vector<T> items) {
  to.insert(to.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// Unicode letters and digits through the C library's UTF-8 tables.
bool IsLetterOrDigit(char32_t r) {
  // ASCII is decided here without the locale.
  if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Created once, on first use, and kept for the life of the process; initialisation of a local
  // static is thread-safe.
  static const locale_t utf8 = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  // On a system without this locale only ASCII names are accepted, and text before a colon that
  // has other letters is not taken as a field.
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswalnum_l(static_cast<wint_t>(r), utf8) != 0;
}

// Go's strconv.ParseFloat(s, 32): false on a syntax or range error.
bool ParseFloat32(std::string_view s, float& out) {
  lang::Result<double> d = util::internal::ParseFloat64(s);
  if (!d) return false;
  // A finite number beyond the float range, such as 1e39, is refused before the cast, whose result
  // would be undefined. An infinity is let through. On failure out keeps its value.
  if (std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max()) return false;
  out = static_cast<float>(*d);
  return true;
}

struct LevelClause {
  std::string_view op;
  float boost;
  int param;  // slop of match_phrase, fuzziness of fuzzy
};

// The clauses of each fuzziness level, in order, with their base boosts.
const std::vector<LevelClause>& LevelClauses(int level) {
  // The index is the level, so levels 0 and 1 are the same. The level must already be known to lie
  // in 0 to 5, which BuildFuzzinessQueryClauses checks.
  static const std::vector<LevelClause> kLevels[] = {
      {{kMatch, 1, 0}},
      {{kMatch, 1, 0}},
      {{kMatch, 5, 0}, {kPrefix, 2, 0}},
      {{kMatch, 5, 0}, {kPrefix, 3, 0}, {kMatchPhrase, 2, 0}},
      {{kMatch, 5, 0}, {kPrefix, 3, 0}, {kMatchPhrase, 2, 1}, {kFuzzy, 1, 1}},
      {{kMatch, 5, 0}, {kPrefix, 3, 0}, {kMatchPhrase, 2, 2}, {kFuzzy, 1, 2}},
  };
  return kLevels[level];
}

void AppendLevel(ClauseList& out, int level, const std::string& field, const std::string& value, float factor) {
  for (const LevelClause& c : LevelClauses(level)) {
    ClauseRef leaf;
    if (c.op == kMatch) leaf = MatchQuery(field, value);
    else if (c.op == kPrefix) leaf = PrefixQuery(field, value);
    else if (c.op == kMatchPhrase) leaf = MatchPhraseQuery(field, value, c.param);
    else leaf = FuzzyQuery(field, value, c.param);
    // For a field given as "title^2" at level 3 the boosts are 10 for match, 6 for prefix and 4
    // for phrase.
    leaf->SetBoost(c.boost * factor);
    out.push_back(std::move(leaf));
  }
}

}  // namespace

QueryBuilder NewQuery() { return QueryBuilder(); }

QueryBuilder& QueryBuilder::Filter(ClauseList clauses) {
  Append(root_->FilterClauses, std::move(clauses));
  return *this;
}
QueryBuilder& QueryBuilder::Must(ClauseList clauses) {
  Append(root_->MustClauses, std::move(clauses));
  return *this;
}
QueryBuilder& QueryBuilder::Should(ClauseList clauses) {
  Append(root_->ShouldClauses, std::move(clauses));
  return *this;
}
QueryBuilder& QueryBuilder::Not(ClauseList clauses) {
  Append(root_->MustNotClauses, std::move(clauses));
  return *this;
}

QueryBuilder& QueryBuilder::Parameter(param::ParaKey key, lang::Value value) {
  // A parameter needs a clause to sit on, so an empty boolean root is made when there is none.
  if (!root_) root_ = BooleanQuery();
  root_->Parameter(key, std::move(value));
  return *this;
}

QueryBuilder& QueryBuilder::MinimumShouldMatch(int n) { return Parameter("minimum_should_match", n); }

QueryBuilder& QueryBuilder::Query(std::string query) {
  query_ = std::move(query);
  return *this;
}
QueryBuilder& QueryBuilder::Fuzziness(int level) {
  fuzziness_ = level;
  return *this;
}
QueryBuilder& QueryBuilder::DefaultQueryField(std::vector<std::string> fields) {
  Append(defaultQueryFields_, std::move(fields));
  return *this;
}
QueryBuilder& QueryBuilder::DefaultFilterField(std::vector<std::string> fields) {
  Append(defaultFilterFields_, std::move(fields));
  return *this;
}
QueryBuilder& QueryBuilder::DefaultOperator(std::string op) {
  defaultOperator_ = std::move(op);
  return *this;
}
QueryBuilder& QueryBuilder::DefaultFilterOperator(std::string op) {
  defaultFilterOperator_ = std::move(op);
  return *this;
}
QueryBuilder& QueryBuilder::Include(std::vector<std::string> fields) {
  Append(includes_, std::move(fields));
  return *this;
}
QueryBuilder& QueryBuilder::Exclude(std::vector<std::string> fields) {
  Append(excludes_, std::move(fields));
  return *this;
}
QueryBuilder& QueryBuilder::From(int from) {
  from_ = from;
  return *this;
}
QueryBuilder& QueryBuilder::Size(int size) {
  size_ = size;
  return *this;
}
QueryBuilder& QueryBuilder::SortBy(std::vector<orm::Sort> sorts) {
  // Replaces the earlier order, whereas the field lists above grow with each call.
  sort_ = std::move(sorts);
  return *this;
}

void QueryBuilder::DisableBodyBytes() {
  allowRequestBodyBytes_ = false;
  requestBodyBytes_.clear();
}

std::string_view QueryBuilder::RequestBodyBytesVal() const {
  // The view points into the builder, so it must not be used after the bytes change or the builder
  // is gone.
  return allowRequestBodyBytes_ ? std::string_view(requestBodyBytes_) : std::string_view();
}

void QueryBuilder::buildFuzzinessQuery() {
  if (skipBuildFuzziness_) return;
  // Set before the text is looked at, so a repeated Build does not add the same clauses again.
  skipBuildFuzziness_ = true;
  if (query_.empty()) return;
  lang::Result<ClauseList> clauses = BuildFuzzinessQueryClauses(query_, fuzziness_, defaultQueryFields_);
  // Reached when the fuzziness is outside 0 to 5; Fuzziness itself accepts any number, so a bad
  // level shows up only at Build.
  if (!clauses) throw lang::Panic("buildFuzzinessQuery failed: " + clauses.error().Error());
  // A single clause can be required directly. Several are alternatives, so they are grouped under
  // one should clause; put into the must list one by one, each would have to match. With no field
  // in the text and no default fields there are no clauses, and the text does not narrow the
  // search.
  if (clauses->size() == 1) {
    root_->MustClauses.push_back(clauses->front());
  } else if (clauses->size() > 1) {
    root_->MustClauses.push_back(ShouldQuery(std::move(*clauses)));
  }
}

void QueryBuilder::Build() {
  // Expansion comes first so that the new clauses are simplified with the rest. The root may be a
  // different clause afterwards.
  buildFuzzinessQuery();
  root_ = simplifyClause(root_);
}

// Does not call Build, and the free text is not printed itself, so it shows up only as clauses
// once Build has run.
std::string QueryBuilder::ToString() const {
  std::string out = "QueryBuilder:\n";
  lang::Appendf(out, "From: %d, Size: %d", from_, size_);
  if (!includes_.empty()) out += ", Includes: " + util::JoinArray(includes_, ",");
  if (!excludes_.empty()) out += ", Excludes: " + util::JoinArray(excludes_, ",");
  if (!defaultQueryFields_.empty()) {
    out += ", Default Operator: " + defaultOperator_;
    out += ", Default Fields: " + util::JoinArray(defaultQueryFields_, ",");
  }
  if (!collapseOverField_.empty()) out += ", Collapse Field: " + collapseOverField_;
  if (!defaultQueryFields_.empty()) out += ", Default QueryFields: " + util::JoinArray(defaultQueryFields_, ",");
  if (!defaultFilterFields_.empty()) out += ", Default FilterFields: " + util::JoinArray(defaultFilterFields_, ",");
  out += "\nSort: ";
  if (sort_.empty()) {
    out += "none\n";
  } else {
    for (size_t i = 0; i < sort_.size(); ++i) {
      if (i > 0) out += ", ";
      out += sort_[i].String();
    }
    out += "\n";
  }
  out += "Query:\n";
  if (root_) out += root_->toStringIndented(1);
  return out;
}

// ---- free-text query -----------------------------------------------------------

bool isValidFieldName(std::string_view name) {
  // Runs through the name by UTF-8 character. An empty name passes, so ":foo" is split by
  // parseQuery into an empty field and the value "foo", which is then searched in the default
  // fields.
  for (size_t i = 0; i < name.size();) {
    util::internal::Rune r = util::internal::DecodeRune(name, i);
    i += r.width;
    if (r.value == '-' || r.value == '.' || r.value == '_') continue;
    // Width 1 marks a byte that could not be decoded; a genuine U+FFFD takes three bytes and goes
    // on to the letter test.
    if (r.value == 0xFFFD && r.width == 1) return false;  // not UTF-8
    if (!IsLetterOrDigit(r.value)) return false;
  }
  return true;
}

ParsedQuery parseQuery(std::string_view text) {
  // Only the first colon splits. "title: foo bar" gives the field "title" and the value "foo bar",
  // and "12:30" gives "12" and "30", since digits are valid. In "a b:c" the space makes the name
  // invalid, so the whole text becomes the value.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    std::string field = util::TrimSpaces(text.substr(0, colon));
    if (isValidFieldName(field)) return {std::move(field), util::TrimSpaces(text.substr(colon + 1))};
  }
  return {"", util::TrimSpaces(text)};
}

lang::Result<ClauseList> BuildFuzzinessQueryClauses(std::string_view query, int fuzziness,
                                                    const std::vector<std::string>& fields) {
  if (fuzziness < 0 || fuzziness > 5) {
    return lang::Fail(lang::Errorf("invalid fuzziness value: %d, must be between 0 and 5", fuzziness));
  }
  ParsedQuery parsed = parseQuery(query);
  ClauseList out;
  if (!parsed.field.empty() && !parsed.value.empty()) {
    // A field named in the text takes the place of the default fields and their factors.
    AppendLevel(out, fuzziness, parsed.field, parsed.value, 1);
    return out;
  }
  // For "title:" the value is empty, so the whole text, colon included, is searched in the default
  // fields.
  std::string value = parsed.value.empty() ? std::string(query) : parsed.value;
  for (const std::string& entry : fields) {
    size_t caret = entry.find('^');
    // Without a caret the position is npos and substr returns the whole entry.
    std::string field = entry.substr(0, caret);
    float factor = 1;
    // "title^3" multiplies the boosts by 3; a factor that cannot be parsed, as in "title^x",
    // counts as 1 and is not an error.
    if (caret != std::string::npos && !ParseFloat32(std::string_view(entry).substr(caret + 1), factor)) factor = 1;
    AppendLevel(out, fuzziness, field, value, factor);
  }
  return out;
}

}  // namespace framework::core::orm
