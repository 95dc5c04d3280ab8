// The decorations put into the document: style sheet, cover, table of
// contents and signature block.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "framework/core/lang/value.h"
#include "framework/lib/texttemplate/template.h"
#include "framework/lib/texttemplate/text.h"
#include "pressleaf/internal/pipeline/entities.h"
#include "pressleaf/internal/pipeline/stages.h"

namespace pressleaf::pipeline {

const lang::error kCoverRenderingFailed = lang::NewError("cover template rendering failed");
const lang::error kSignatureRenderingFailed = lang::NewError("signature template rendering failed");

namespace {

namespace texttemplate = ::framework::lib::texttemplate;

// The first case-insensitive occurrence of `needle` (ASCII).
size_t findNoCase(std::string_view hay, std::string_view needle, size_t from = 0) {
  // A start past the end is clamped, so it finds nothing instead of forming an iterator out of
  // range. The result counts from the beginning of hay, not from `from`, so it can be used
  // directly as an insert position.
  auto it =
      std::search(hay.begin() + static_cast<std::ptrdiff_t>(std::min(from, hay.size())), hay.end(), needle.begin(),
                  needle.end(), [](char a, char b) { return lang::ToLowerASCII(a) == lang::ToLowerASCII(b); });
  return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

lang::Value text(const std::string& s) { return lang::Value(s); }

// The keys are the names a cover template refers to, so renaming one means changing the templates
// with it.
lang::Value coverValue(const CoverData& c) {
  return lang::Value(lang::Map{
      {"Title", text(c.Title)},           {"Subtitle", text(c.Subtitle)},       {"Logo", text(c.Logo)},
      {"Author", text(c.Author)},         {"AuthorTitle", text(c.AuthorTitle)}, {"Organization", text(c.Organization)},
      {"Date", text(c.Date)},             {"Version", text(c.Version)},         {"ClientName", text(c.ClientName)},
      {"ProjectName", text(c.ProjectName)}, {"DocumentType", text(c.DocumentType)},
      {"DocumentID", text(c.DocumentID)}, {"Description", text(c.Description)}, {"Department", text(c.Department)},
  });
}

lang::Value signatureValue(const SignatureData& s) {
  lang::List links;
  for (const SignatureLink& l : s.Links) links.push_back(lang::Value(lang::Map{{"Label", text(l.Label)}, {"URL", text(l.URL)}}));
  return lang::Value(lang::Map{
      {"Name", text(s.Name)},   {"Title", text(s.Title)},     {"Email", text(s.Email)},
      {"Organization", text(s.Organization)}, {"ImagePath", text(s.ImagePath)}, {"Links", lang::Value(std::move(links))},
      {"Phone", text(s.Phone)}, {"Address", text(s.Address)}, {"Department", text(s.Department)},
  });
}

// A template of a template set, parsed once, executed with HTML escaping.
class TemplateInjection {
 public:
  static lang::Result<std::shared_ptr<texttemplate::Template>> Parse(std::string_view name, std::string_view body) {
    auto t = std::make_shared<texttemplate::Template>(std::string(name));
    t->Option(texttemplate::Escaping::HTML);
    if (lang::error err = t->Parse(body)) return lang::Fail(err);
    return t;
  }
};

class CoverInjectionImpl final : public CoverInjector {
 public:
  explicit CoverInjectionImpl(std::shared_ptr<texttemplate::Template> t) : template_(std::move(t)) {}
  lang::Result<std::string> InjectCover(const lang::Context& ctx, std::string html,
                                        const std::optional<CoverData>& data) const override {
    // Without data there is no cover and the html comes back unchanged. This test precedes the
    // cancellation check, so even a cancelled context gives no error here.
    if (!data) return html;
    if (ctx.Done()) return lang::Fail(ctx.Err());
    // Rendered into its own string, so html is touched only after the template has succeeded.
    std::string cover;
    if (lang::error err = template_->Execute(cover, coverValue(*data))) {
      return lang::Fail(lang::Errorf("%w: %w", kCoverRenderingFailed, err));
    }
    html.insert(BodyInsertPoint(html), cover);
    return html;
  }

 private:
  std::shared_ptr<texttemplate::Template> template_;
};

class SignatureInjectionImpl final : public SignatureInjector {
 public:
  explicit SignatureInjectionImpl(std::shared_ptr<texttemplate::Template> t) : template_(std::move(t)) {}
  lang::Result<std::string> InjectSignature(const lang::Context& ctx, std::string html,
                                            const std::optional<SignatureData>& data) const override {
    if (!data) return html;
    if (ctx.Done()) return lang::Fail(ctx.Err());
    std::string block;
    if (lang::error err = template_->Execute(block, signatureValue(*data))) {
      return lang::Fail(lang::Errorf("%w: %w", kSignatureRenderingFailed, err));
    }
    // The block goes before the first closing body tag, or at the very end when there is none, as
    // in a bare fragment.
    size_t end = findNoCase(html, "</body>");
    html.insert(end == std::string::npos ? html.size() : end, block);
    return html;
  }

 private:
  std::shared_ptr<texttemplate::Template> template_;
};

struct HeadingInfo {
  int Level = 0;
  std::string ID;
  std::string Text;
};

// Finds headings by pattern, in document order. Only those with a double-quoted id match, as each
// entry links to one, and [^>]* keeps the search for the id inside the opening tag. Both depth
// limits are inclusive: 2 and 3 keep h2 and h3.
std::vector<HeadingInfo> extractHeadings(std::string_view html, int minDepth, int maxDepth) {
  static const RE2 heading("(?is)<h([1-6])\\b[^>]*?\\bid=\"([^\"]*)\"[^>]*>(.*?)</h[1-6]\\s*>");
  static const RE2 tags("<[^>]*>");
  std::vector<HeadingInfo> out;
  re2::StringPiece input(html.data(), html.size());
  std::string level, id, inner;
  while (RE2::FindAndConsume(&input, heading, &level, &id, &inner)) {
    int lvl = level[0] - '0';
    if (lvl < minDepth || lvl > maxDepth) continue;
    // Tags are removed before entities are decoded; the other way round, a heading showing
    // &lt;b&gt; would lose that text as if it were a tag.
    RE2::GlobalReplace(&inner, tags, "");
    std::string plain = DecodeEntities(inner);
    size_t b = plain.find_first_not_of(" \t\r\n\f\v");
    size_t e = plain.find_last_not_of(" \t\r\n\f\v");
    out.push_back({lvl, id, b == std::string::npos ? "" : plain.substr(b, e - b + 1)});
  }
  return out;
}

// Section numbers such as "1." and "2.3.", depths never skipped.
class NumberingState {
 public:
  // The first heading's level becomes depth 1, and a heading goes at most one step deeper than the
  // one before. Levels 2, 4, 3, 2 give depths 1, 2, 2, 1 and the numbers "1.", "1.1.", "1.2.",
  // "2.". A later heading above the first level is held at depth 1 too.
  std::pair<std::string, int> Next(int level) {
    if (minLevelSeen_ == 0) minLevelSeen_ = level;
    int depth = std::max(1, level - minLevelSeen_ + 1);
    if (lastLevel_ > 0 && depth > lastLevel_ + 1) depth = lastLevel_ + 1;
    depth = std::min(depth, 6);
    for (int d = depth; d < 6; ++d) counters_[d] = 0;
    ++counters_[depth - 1];
    lastLevel_ = depth;
    std::string number;
    for (int d = 0; d < depth; ++d) number += std::to_string(counters_[d]) + ".";
    return {number, depth};
  }

 private:
  std::array<int, 6> counters_{};
  // 0 until the first call, then that call's level; later calls do not lower it.
  int minLevelSeen_ = 0;
  // Depth of the previous number, not its heading level; 0 before the first one.
  int lastLevel_ = 0;
};

std::string generateTOC(const std::vector<HeadingInfo>& headings, const TOCData& data) {
  using texttemplate::EscapeHTML;
  std::string out = "<nav class=\"toc\">";
  if (!data.Title.empty()) out += "<h2 class=\"toc-title\">" + EscapeHTML(data.Title) + "</h2>";
  out += "<div class=\"toc-list\">";
  NumberingState numbering;
  for (const HeadingInfo& h : headings) {
    // Without numbering the indent follows the heading level, so an h3 gets (3 - 1) * 1.5 = 3.0em.
    // With numbering Next replaces it by the relative depth, so "1.2." gets 1.5em and the first
    // entry none.
    int depth = h.Level;
    std::string number;
    if (data.Numbered) std::tie(number, depth) = numbering.Next(h.Level);
    out += "<div class=\"toc-item\"";
    double indent = (depth - 1) * 1.5;
    if (indent > 0) out += lang::Sprintf(" style=\"padding-left:%.1fem\"", indent);
    out += "><a href=\"#" + EscapeHTML(h.ID) + "\">";
    if (data.Numbered) out += number + " ";
    out += EscapeHTML(h.Text) + "</a></div>";
  }
  return out + "</div></nav>";
}

}  // namespace

// The offset just behind the opening body tag, attributes included: 16 for <body class="x"> at the
// start of the text. It is 0 when no such tag is found, so callers then insert before everything.
size_t BodyInsertPoint(std::string_view html) {
  size_t body = findNoCase(html, "<body");
  if (body == std::string_view::npos) return 0;
  size_t close = html.find('>', body);
  return close == std::string_view::npos ? 0 : close + 1;
}

std::string CSSInjection::InjectCSS(const lang::Context& ctx, std::string html, std::string_view css) const {
  // This method has no error result, so a cancelled context gives the html back unstyled where the
  // other injectors fail.
  if (css.empty() || ctx.Done()) return html;
  std::string sanitized;
  for (size_t i = 0; i < css.size(); ++i) {
    // A "</style>" inside the CSS would end the element early. Writing "</" as "<\/" prevents
    // that, and in a CSS string the escaped slash still reads as a slash. The extra ++i steps over
    // the slash already written.
    if (css.compare(i, 2, "</") == 0) {
      sanitized += "<\\/";
      ++i;
    } else {
      sanitized += css[i];
    }
  }
  std::string element = "<style>" + sanitized + "</style>";
  size_t head = findNoCase(html, "</head>");
  // At the end of the head these rules follow the styles already there, so they win at equal
  // specificity.
  html.insert(head != std::string::npos ? head : BodyInsertPoint(html), element);
  return html;
}

lang::Result<std::string> TOCInjection::InjectTOC(const lang::Context& ctx, std::string html,
                                                  const std::optional<TOCData>& data) const {
  if (!data) return html;
  if (ctx.Done()) return lang::Fail(ctx.Err());
  std::vector<HeadingInfo> headings = extractHeadings(html, data->MinDepth, data->MaxDepth);
  if (headings.empty()) return html;
  std::string toc = generateTOC(headings, *data);
  // A span with data-cover-end after a closing div and section marks the end of the cover, and the
  // table goes behind it; otherwise it opens the body.
  static const RE2 coverEnd("(?i)</div>\\s*</section>\\s*<span[^>]*data-cover-end[^>]*>\\s*</span>");
  re2::StringPiece match;
  size_t at;
  if (coverEnd.Match(html, 0, html.size(), RE2::UNANCHORED, &match, 1)) {
    // The match points into html, so its offset has to be taken before the insert moves the
    // characters.
    at = static_cast<size_t>(match.data() - html.data()) + match.size();
  } else {
    at = BodyInsertPoint(html);
  }
  html.insert(at, toc);
  return html;
}

// The template is parsed here, once, so a broken one is reported when the injector is built and
// not with the first document.
lang::Result<std::shared_ptr<CoverInjector>> NewCoverInjection(std::string_view templateText) {
  auto t = TemplateInjection::Parse("cover", templateText);
  if (!t) return lang::Fail(lang::Errorf("parsing cover template: %w", t.error()));
  return std::shared_ptr<CoverInjector>(std::make_shared<CoverInjectionImpl>(*t));
}

lang::Result<std::shared_ptr<SignatureInjector>> NewSignatureInjection(std::string_view templateText) {
  auto t = TemplateInjection::Parse("signature", templateText);
  if (!t) return lang::Fail(lang::Errorf("parsing signature template: %w", t.error()));
  return std::shared_ptr<SignatureInjector>(std::make_shared<SignatureInjectionImpl>(*t));
}

}  // namespace pressleaf::pipeline
