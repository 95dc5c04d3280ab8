/*
 * Makes the shared stream errors on first call and hands out the same value afterwards, so readers
 * can test for them with ==. Each value is allocated once and never freed, so the references stay
 * valid even while other static objects are destroyed at exit.
 */
#include "framework/lib/briskhttp/io.h"

#include <memory>
#include <string>

namespace framework::lib::briskhttp {

namespace {

class timeoutError final : public lang::ErrorObject {
 public:
  std::string Error() const override { return "timeout"; }
  // Makes lang::IsTimeout true for this error, so callers need not compare with ErrTimeout().
  bool Timeout() const override { return true; }
  std::string TypeName() const override { return "*briskhttp.timeoutError"; }
};

}  // namespace

const lang::error& ErrEOF() {
  static const lang::error& err = *new lang::error(lang::NewError("EOF"));
  return err;
}

const lang::error& ErrUnexpectedEOF() {
  static const lang::error& err = *new lang::error(lang::NewError("unexpected EOF"));
  return err;
}

const lang::error& ErrNoProgress() {
  static const lang::error& err = *new lang::error(lang::NewError("multiple Read calls return no data or error"));
  return err;
}

const lang::error& ErrTimeout() {
  static const lang::error& err = *new lang::error(std::make_shared<timeoutError>());
  return err;
}

}  // namespace framework::lib::briskhttp
