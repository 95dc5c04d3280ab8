/*
 * Checks a conversion request section by section and returns the first problem found, or a null
 * error when there is none. Absent sections are skipped, and empty or zero fields pass where they
 * stand for a default. Messages mostly wrap one of the shared error kinds, so a caller can test
 * for the kind while the text shows the rejected value. The checks change nothing, but the logo
 * and signature image checks may look at the file system.
 */
#include <algorithm>
#include <cctype>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "pressleaf/internal/fileutil/fileutil.h"
#include "pressleaf/pressleaf.h"

namespace pressleaf {

// The kinds are single shared objects: %w wraps them below, and callers match them with lang::Is,
// so a check should reuse them instead of creating an equal text.
const lang::error kEmptyMarkdown = lang::NewError("markdown content cannot be empty");
const lang::error kInvalidPageSize = lang::NewError("invalid page size");
const lang::error kInvalidOrientation = lang::NewError("invalid orientation");
const lang::error kInvalidMargin = lang::NewError("invalid margin");
const lang::error kInvalidFooterPosition = lang::NewError("invalid footer position");
const lang::error kInvalidWatermarkColor = lang::NewError("invalid watermark color");
const lang::error kCoverLogoNotFound = lang::NewError("cover logo file not found");
const lang::error kSignatureImageNotFound = lang::NewError("signature image file not found");
const lang::error kInvalidTOCDepth = lang::NewError("invalid TOC depth");
const lang::error kInvalidOrphans = lang::NewError("invalid orphans value");
const lang::error kInvalidWidows = lang::NewError("invalid widows value");

namespace {

// Inclusive limits in inches; the default of 0.5 used by resolvePageDimensions lies between them.
constexpr double kMinMargin = 0.25;
constexpr double kMaxMargin = 3.0;

// The comparison is exact, so callers lower the case of the value first and list the allowed words
// in lower case.
bool oneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Accepts "#" with three or six hex digits, such as "#abc" or "#a0b1c2". The length test comes
// first, so c[0] exists even when the value passed is empty.
bool hexColor(std::string_view c) {
  if (c.size() != 4 && c.size() != 7) return false;
  if (c[0] != '#') return false;
  // The lambda takes unsigned char because std::isxdigit is undefined for negative values, which a
  // non-ASCII byte in a signed char would give.
  return std::all_of(c.begin() + 1, c.end(), [](unsigned char ch) { return std::isxdigit(ch); });
}

// A web address, or an existing file; an empty value is no error.
bool imageFound(const std::string& path) {
  return path.empty() || fileutil::IsURL(path) || fileutil::FileExists(path);
}

// Heading levels run from 1 to 6. Zero passes because it asks for the default, while -1 and 7
// fail; `which` names the field in the message.
lang::error depth(int value, std::string_view which) {
  if (value != 0 && (value < 1 || value > 6)) {
    return lang::Errorf("%w: %s %d (must be %d-%d)", kInvalidTOCDepth, which, value, 1, 6);
  }
  return nullptr;
}

// Shared by orphans and widows, which have the same range; the caller passes the kind so that the
// error tells them apart.
lang::error lines(int value, const lang::error& kind) {
  if (value != 0 && (value < 1 || value > 5)) return lang::Errorf("%w: %d (must be %d-%d)", kind, value, 1, 5);
  return nullptr;
}

}  // namespace

// The order of the checks is part of the contract: with several bad fields, only the earliest one
// is reported.
lang::error ValidateInput(const ConvertInput& in) {
  if (in.Markdown.empty()) return kEmptyMarkdown;
  if (in.Page) {
    if (!in.Page->Size.empty() && !oneOf(lang::ToLowerASCII(in.Page->Size), {"letter", "a4", "legal"})) {
      // The message quotes the value as the caller wrote it, not the lowered copy used for the
      // comparison.
      return lang::Errorf("%w: %q", kInvalidPageSize, in.Page->Size);
    }
    if (!in.Page->Orientation.empty() && !oneOf(lang::ToLowerASCII(in.Page->Orientation), {"portrait", "landscape"})) {
      return lang::Errorf("%w: %q", kInvalidOrientation, in.Page->Orientation);
    }
    const double m = in.Page->Margin;
    // Zero means the default margin and skips the range test; 0.2 fails, while 0.25 and 3 pass.
    if (m != 0 && (m < kMinMargin || m > kMaxMargin)) {
      return lang::Errorf("%w: %.2f (must be between %.2f and %.2f)", kInvalidMargin, m, kMinMargin, kMaxMargin);
    }
  }
  if (in.Footer && !in.Footer->Position.empty() && !oneOf(lang::ToLowerASCII(in.Footer->Position), {"left", "right", "center"})) {
    return lang::Errorf("%w: %q (must be left, center, or right)", kInvalidFooterPosition, in.Footer->Position);
  }
  if (in.Watermark) {
    if (!in.Watermark->Color.empty() && !hexColor(in.Watermark->Color)) {
      return lang::Errorf("%w: %q (must be hex format like #RGB or #RRGGBB)", kInvalidWatermarkColor,
                          in.Watermark->Color);
    }
    if (in.Watermark->Opacity < 0 || in.Watermark->Opacity > 1) {
      // The opacity and angle errors wrap no kind, so they can be told apart only by their text.
      return lang::NewError(
          lang::Sprintf("watermark opacity must be between %.1f and %.1f, got %.2f", 0.0, 1.0, in.Watermark->Opacity));
    }
    if (in.Watermark->Angle < -90 || in.Watermark->Angle > 90) {
      return lang::NewError(
          lang::Sprintf("watermark angle must be between %.0f and %.0f, got %.2f", -90.0, 90.0, in.Watermark->Angle));
    }
  }
  if (in.Cover && !imageFound(in.Cover->Logo)) return lang::Errorf("%w: %q", kCoverLogoNotFound, in.Cover->Logo);
  if (in.TOC) {
    if (lang::error err = depth(in.TOC->MinDepth, "MinDepth")) return err;
    if (lang::error err = depth(in.TOC->MaxDepth, "MaxDepth")) return err;
    // Compared only when both depths are given. Equal values are allowed and select a single
    // level; 3 with 2 fails.
    if (in.TOC->MinDepth != 0 && in.TOC->MaxDepth != 0 && in.TOC->MaxDepth < in.TOC->MinDepth) {
      return lang::Errorf("%w: MinDepth %d > MaxDepth %d", kInvalidTOCDepth, in.TOC->MinDepth, in.TOC->MaxDepth);
    }
  }
  if (in.PageBreaks) {
    if (lang::error err = lines(in.PageBreaks->Orphans, kInvalidOrphans)) return err;
    if (lang::error err = lines(in.PageBreaks->Widows, kInvalidWidows)) return err;
  }
  if (in.Signature && !imageFound(in.Signature->ImagePath)) {
    return lang::Errorf("%w: %q", kSignatureImageNotFound, in.Signature->ImagePath);
  }
  return nullptr;
}

}  // namespace pressleaf
