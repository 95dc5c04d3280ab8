// Meta lines are read with simdjson's On-Demand parser, which lets the read
// stop after the first member: a meta line's metadata is all that is needed,
// and the rest of the line is not looked at.
#include "framework/core/elastic/bulk_parser.h"

#include <vector>

#include "framework/core/elastic/bulk_json_internal.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/error_kind.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::elastic {

namespace {

// One reader per thread, so no lock is needed. A document read with it points into the reader's
// buffer and dies with the next Iterate on the same thread; ParseActionMeta therefore copies what
// it keeps into strings.
internal::BulkJSONReader& MetaReader() {
  thread_local internal::BulkJSONReader reader;
  return reader;
}

// The kind of a metadata line that is no JSON object at all (its text names
// the line), which the debug log shows beside the line before it.
const lang::error& ErrInvalidMetaBuffer() {
  // Allocated once and not freed, so the reference stays valid even while other statics are being
  // destroyed at exit.
  static const lang::error& err = *new lang::error(lang::Immortal(lang::NewError("invalid_meta_buffer")));
  return err;
}

// Builds the failure for a line that cannot be read as an object: empty metadata, a message
// quoting the line, and the kind that WalkBulkRequests tests with lang::Is.
ParsedActionMeta InvalidMeta(std::string_view line) {
  return {{},
          lang::NewErrorOfKind(lang::Sprintf("invalid_meta_buffer: %v", std::string(line)), ErrInvalidMetaBuffer())};
}

// Cuts at each line feed without copying, so the views live only as long as the body. A final line
// feed yields a last empty entry: "a\n" gives "a" and "". Callers skip empty entries. A carriage
// return stays part of its line.
std::vector<std::string_view> SplitLines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(start));
      return lines;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
}

// ---- a small scanner for rewriting members in place ----

struct Scanner {
  std::string_view text;
  // Advances even when a method answers false, because blanks or part of a token may already be
  // consumed. Callers give up on false and don't try another reading from the same place.
  size_t pos = 0;

  void Blanks() {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) pos++;
  }
  // After a true answer pos is exactly at c, which FindMember uses to note where the closing brace
  // is.
  bool Peek(char c) {
    Blanks();
    return pos < text.size() && text[pos] == c;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    pos++;
    return true;
  }
  // A string token; `raw` is its content between the quotes.
  bool String(std::string_view& raw) {
    if (!Peek('"')) return false;
    const size_t start = ++pos;
    while (pos < text.size()) {
      if (text[pos] == '\\') {
        // Steps over the escaped character too, so the quote in a\"b does not end the string. With
        // a backslash as the last character pos runs past the end; the loop condition then stops
        // the scan and the string counts as unterminated.
        pos += 2;
        continue;
      }
      if (text[pos] == '"') {
        raw = text.substr(start, pos - start);
        pos++;
        return true;
      }
      pos++;
    }
    return false;
  }
  // Nesting is bounded so that a hostile line cannot exhaust the stack.
  static constexpr int kMaxDepth = 1024;
  // Moves past one value and leaves pos directly behind it. Only the structure is checked: a bare
  // token such as nope passes as a value. The outermost value has depth 0, so a value at depth
  // 1025 is refused, and that failure travels up through every level.
  bool Value(int depth = 0) {
    Blanks();
    if (pos >= text.size() || depth > kMaxDepth) return false;
    std::string_view ignored;
    switch (text[pos]) {
      case '"':
        return String(ignored);
      case '{':
      case '[': {
        const char close = text[pos] == '{' ? '}' : ']';
        pos++;
        // An empty container has to be taken here, because the loop below demands an item before
        // it looks for the closing character.
        if (Take(close)) return true;
        while (true) {
          if (close == '}') {
            if (!String(ignored) || !Take(':')) return false;
          }
          if (!Value(depth + 1)) return false;
          if (Take(close)) return true;
          if (!Take(',')) return false;
        }
      }
      default: {
        const size_t start = pos;
        while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' && text[pos] != ' ' &&
               text[pos] != '\t' && text[pos] != '\n' && text[pos] != '\r') {
          pos++;
        }
        // No progress means a delimiter stood where a value belongs, as the ] does in [1,].
        return pos > start;
      }
    }
  }
};

std::string KeyText(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  auto parsed = lang::json::Parse("\"" + std::string(raw) + "\"");
  return parsed && parsed->IsString() ? parsed->AsString() : std::string(raw);
}

// Goes through the JSON writer so that special characters are escaped: a"b becomes "a\"b" with its
// outer quotes.
std::string QuotedJSON(std::string_view text) {
  std::string out;
  lang::json::Write(out, lang::Value(std::string(text)));
  return out;
}

// Where a member of the object that starts at `open` is, or where a new one
// goes: value span [valueStart, valueEnd) when found; otherwise `close` is
// the position of the closing brace and `empty` whether it has no member.
struct MemberSpot {
  bool found = false;
  size_t valueStart = 0, valueEnd = 0;
  size_t close = 0;
  bool empty = true;
};

// The offsets returned count from the start of text, not from `open`. For {"index":{}} and the key
// index, valueStart is 9, valueEnd is 11 and close is 11. The scan goes on to the closing brace
// even after a match, so a broken later member still fails the call. Text behind that brace is not
// looked at.
lang::Result<MemberSpot> FindMember(std::string_view text, size_t open, std::string_view key) {
  Scanner s{text, open};
  if (!s.Take('{')) return lang::Fail(errors::New("invalid json: object expected"));
  MemberSpot spot;
  if (s.Peek('}')) {
    spot.close = s.pos;
    return spot;
  }
  spot.empty = false;
  while (true) {
    std::string_view raw;
    if (!s.String(raw) || !s.Take(':')) return lang::Fail(errors::New("invalid json: member expected"));
    // Skips blanks before noting the start, so that a replacement leaves the spacing after the
    // colon as it was.
    s.Blanks();
    const size_t start = s.pos;
    if (!s.Value()) return lang::Fail(errors::New("invalid json: value expected"));
    // With duplicate keys the first one is kept.
    if (!spot.found && KeyText(raw) == key) {
      spot.found = true;
      spot.valueStart = start;
      spot.valueEnd = s.pos;
    }
    if (s.Peek('}')) {
      spot.close = s.pos;
      return spot;
    }
    if (!s.Take(',')) return lang::Fail(errors::New("invalid json: ',' or '}' expected"));
  }
}

// Finds the action's object, then the key inside it, and makes a single edit at the end. The
// offsets describe the line before the edit, so none may be used after an insert or replace. On an
// error the line is unchanged.
lang::error SetMember(std::string& line, std::string_view action, std::string_view key, std::string_view value) {
  Scanner top{line, 0};
  top.Blanks();
  auto outer = FindMember(line, top.pos, action);
  if (!outer) return outer.error();
  const std::string member = QuotedJSON(key) + ":" + QuotedJSON(value);
  if (!outer->found) {
    // The action is absent, so it is added whole: {"other":1} becomes
    // {"other":1,"index":{"_index":"i"}}. The comma is left out when the outer object has no
    // members.
    line.insert(outer->close, std::string(outer->empty ? "" : ",") + QuotedJSON(action) + ":{" + member + "}");
    return nullptr;
  }
  Scanner at{line, outer->valueStart};
  if (!at.Peek('{')) return errors::Errorf("cannot set %v.%v: not an object", std::string(action), std::string(key));
  auto inner = FindMember(line, outer->valueStart, key);
  if (!inner) return inner.error();
  if (inner->found) {
    line.replace(inner->valueStart, inner->valueEnd - inner->valueStart, QuotedJSON(value));
  } else {
    line.insert(inner->close, std::string(inner->empty ? "" : ",") + member);
  }
  return nullptr;
}

}  // namespace

ParsedActionMeta ParseActionMeta(std::string_view line) {
  namespace ondemand = internal::ondemand;
  ondemand::document doc;
  if (MetaReader().Iterate(line, doc)) return InvalidMeta(line);
  ondemand::object obj;
  if (doc.get_object().get(obj)) return InvalidMeta(line);
  ParsedActionMeta out;
  for (auto field : obj) {
    std::string_view key;
    if (field.error() || field.unescaped_key().get(key)) return InvalidMeta(line);
    // Stored before the value is read, so a failure below still tells which action it concerns.
    out.Meta.Action.assign(key);
    ondemand::object meta;
    if (auto err = field.value().get_object().get(meta)) {
      out.Err = lang::Errorf("error parsing metadata: %w", internal::SimdError(err));
      return out;
    }
    for (auto member : meta) {
      std::string_view name;
      if (auto err = member.error() ? member.error() : member.unescaped_key().get(name)) {
        // Drops the members read so far, so an error never comes with half-filled metadata; only
        // the action stays.
        out.Meta = ActionMeta{out.Meta.Action, {}, {}, {}, {}};
        out.Err = lang::Errorf("error parsing metadata: %w", internal::SimdError(err));
        return out;
      }
      std::string* target = name == "_index"    ? &out.Meta.Index
                            : name == "_type"    ? &out.Meta.Type
                            : name == "_id"      ? &out.Meta.ID
                            : name == "_routing" ? &out.Meta.Routing
                                                 : nullptr;
      // Other members are passed over without reading their values.
      if (!target) continue;
      std::string_view raw;
      if (auto err = internal::RawMemberValue(member.value(), raw)) {
        out.Meta = ActionMeta{out.Meta.Action, {}, {}, {}, {}};
        out.Err = lang::Errorf("error parsing metadata: %w", internal::SimdError(err));
        return out;
      }
      // Copies, because raw points into the thread's reader. A repeated key overwrites the earlier
      // value.
      target->assign(raw);
    }
    break;  // only the first member is the action
  }
  return out;  // an empty object: empty texts and no error
}

lang::Result<int> WalkBulkRequests(std::string_view path, std::string_view body, const BulkLineCallback& lineFn,
                                   const BulkMetaCallback& metaFn, const BulkPayloadCallback& payloadFn,
                                   const BulkEndCallback& endFn) {
  const UrlLevelBulkMeta urlMeta = ParseUrlLevelBulkMeta(path);
  const std::vector<std::string_view> lines = SplitLines(body);
  const bool debug = lang::DebugMode();
  // The walk's whole state: whether the next non-empty line is a meta line or the payload of
  // `current`. It turns false only after a meta line whose action is not "delete".
  bool nextIsMeta = true;
  int docCount = 0;
  ActionMeta current;
  // Owns the text that metaLine may point to, so a rewritten line handed to metaFn is valid only
  // during that call.
  std::string rewritten;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string_view line = lines[i];
    if (line.empty()) {
      if (debug) {
        LOG_TRACEF("invalid line, continue, [%v/%v] [%v]\n%v", i, lines.size(), std::string(line), std::string(body));
      }
      continue;
    }
    // Runs before the line's role is decided, so the callback sees payload lines as well as meta
    // lines.
    if (lineFn && lineFn(line)) {
      LOG_DEBUG("skip body processing");
      nextIsMeta = true;
      continue;
    }
    if (!nextIsMeta) {
      // payloadFn and metaFn are called without a check and must be set; an empty std::function
      // would throw here.
      payloadFn(line, current);
      if (endFn) endFn(current);
      nextIsMeta = true;
      continue;
    }
    ParsedActionMeta parsed = ParseActionMeta(line);
    if (debug) {
      LOG_TRACE(docCount, ",", parsed.Meta.Action, ",", parsed.Meta.Index, ",", parsed.Meta.Type, ",", parsed.Meta.ID,
                ",", parsed.Meta.Routing, ",", parsed.Err, ",", std::string(line));
    }
    if (parsed.Err) {
      if (debug && i > 0 && lang::Is(parsed.Err, ErrInvalidMetaBuffer())) {
        LOG_INFO("line:", i, ",previous line:", std::string(lines[i - 1]), ",raw:", std::string(line),
                 ",invalid:", std::string(line));
      }
      throw lang::Panic(parsed.Err);
    }
    current = std::move(parsed.Meta);
    std::string_view metaLine = line;
    if (current.Index.empty()) {
      if (urlMeta.Index.empty()) throw lang::Panic("target index was missing");
      // The path's type is used only when the line has none. With /u/t/_bulk, a line with _type
      // "own" ends up as u/own. An empty type makes UpdateBulkMetadata leave _type alone.
      const std::string type = current.Type.empty() ? urlMeta.Type : std::string();
      auto updated = UpdateBulkMetadata(current.Action, line, urlMeta.Index, type, "");
      if (!updated) throw lang::Panic(updated.error());
      rewritten = std::move(*updated);
      metaLine = rewritten;
      if (debug) LOG_TRACE("updated meta,", rewritten);
      // The rewritten line is not parsed again, so `current` is brought in step by hand; the later
      // callbacks rely on it.
      current.Index = urlMeta.Index;
      if (current.Type.empty()) current.Type = urlMeta.Type;
    }
    // docCount rises only at the end of the loop body, so the first operation gets offset 0.
    if (lang::error err = metaFn(metaLine, current, docCount)) throw lang::Panic(err);
    // A delete has no payload line, so it ends here and the next line is again a meta line.
    if (current.Action == "delete") {
      if (endFn) endFn(current);
    } else {
      nextIsMeta = false;
    }
    docCount++;
  }
  if (debug) LOG_TRACEF("total [%v] operations in bulk requests", docCount);
  return docCount;
}

// Edits a copy, and SetMember searches it anew for each value because the previous edit shifted
// the offsets. Values are written as strings, so an id of 9 becomes "9".
lang::Result<std::string> UpdateBulkMetadata(std::string_view action, std::string_view metaLine, std::string_view index,
                                             std::string_view type, std::string_view id) {
  if (lang::DebugMode()) {
    LOG_TRACE("update:", std::string(action), ",", std::string(index), ",", std::string(type), ",", std::string(id));
  }
  std::string line(metaLine);
  const std::pair<std::string_view, std::string_view> sets[] = {{"_index", index}, {"_type", type}, {"_id", id}};
  for (const auto& [key, value] : sets) {
    if (value.empty()) continue;
    if (lang::error err = SetMember(line, action, key, value)) return lang::Fail(err);
  }
  return line;
}

UrlLevelBulkMeta ParseUrlLevelBulkMeta(std::string_view path) {
  if (!path.ends_with("_bulk") || !path.starts_with("/")) return {};
  std::string p;
  for (size_t i = 0; i < path.size(); i++) {
    p.push_back(path[i]);
    // Keeps the first slash of a pair and skips the second, so "//idx//t//_bulk" becomes
    // "/idx/t/_bulk".
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') i++;
  }
  // The leading slash is the only one, as in "/_bulk", so the path names no index.
  if (p.rfind('/') == 0) return {};
  // The leading slash makes the first part empty: "/idx/_bulk" splits into "", "idx" and "_bulk".
  // Three parts therefore mean an index alone, and four an index and a type. The parts are views
  // into p, so the results are copied out.
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (true) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() == 3) return {std::string(parts[1]), {}};
  if (parts.size() == 4) return {std::string(parts[1]), std::string(parts[2])};
  return {};
}

// Parses each line in full, unlike the meta reading above, and stops at the first failure. The
// outcome goes only to the log; the caller gets no answer.
void ValidateBulkRequest(std::string_view where, std::string_view body) {
  for (std::string_view line : SplitLines(body)) {
    if (line.empty()) continue;
    auto parsed = lang::json::Parse(line);
    if (!parsed) {
      LOG_ERROR("invalid json,", std::string(where), ",", std::string(line.substr(0, 512)), parsed.error());
      return;
    }
  }
}

}  // namespace framework::core::elastic
