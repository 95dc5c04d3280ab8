/*
 * Builds errors that carry a fixed text and a separate kind, which lang::Is can match although the
 * wrap chain does not show it.
 */
#include "framework/core/lang/error_kind.h"

#include <memory>
#include <utility>

namespace framework::core::lang {

namespace {

class KindError final : public ErrorObject {
 public:
  KindError(std::string text, error kind) : text_(std::move(text)), kind_(std::move(kind)) {}
  std::string Error() const override { return text_; }
  // Searches the kind's own chain too; the lang:: prefix is needed because this member hides the
  // free function.
  bool Is(const error& target) const override { return kind_ && lang::Is(kind_, target); }

 private:
  std::string text_;
  error kind_;
};

}  // namespace

error NewErrorOfKind(std::string text, error kind) {
  return error(std::make_shared<const KindError>(std::move(text), std::move(kind)));
}

}  // namespace framework::core::lang
