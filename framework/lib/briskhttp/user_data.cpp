/*
 * Keeps request values in a vector whose first len_ slots are live, while the slots after them are
 * spares with an old key buffer and a null value. Lookups scan only the live part, so a stale key
 * past len_ is not found. Set refills the first spare, and Remove and Reset turn live slots back
 * into spares. CloserValue and AsCloser share one type descriptor, and its address marks a value
 * as closable.
 */
#include "framework/lib/briskhttp/user_data.h"

#include <utility>

namespace framework::lib::briskhttp {

namespace {

const lang::NativeType kCloserType{"io.Closer"};

}  // namespace

void userData::Set(std::string_view key, lang::Value value) {
  for (size_t i = 0; i < len_; ++i) {
    if (slots_[i].key == key) {
      slots_[i].value = std::move(value);
      return;
    }
  }
  if (value.IsNull()) return;
  if (len_ < slots_.size()) {
    userDataKV& kv = slots_[len_];
    kv.key.assign(key);  // reuses the buffer when it is large enough
    kv.value = std::move(value);
  } else {
    slots_.push_back(userDataKV{std::string(key), std::move(value)});
  }
  ++len_;
}

lang::Value userData::Get(std::string_view key) const {
  for (size_t i = 0; i < len_; ++i) {
    if (slots_[i].key == key) return slots_[i].value;
  }
  return nullptr;
}

void userData::Remove(std::string_view key) {
  for (size_t i = 0; i < len_; ++i) {
    if (slots_[i].key != key) continue;
    size_t last = len_ - 1;
    // Swapping instead of overwriting keeps the removed key's buffer: removing a from a, b, c
    // gives c, b and a spare slot still keyed a. The value there is dropped without Close.
    std::swap(slots_[i], slots_[last]);
    slots_[last].value = nullptr;
    --len_;
    return;
  }
}

void userData::Reset() {
  for (size_t i = 0; i < len_; ++i) {
    if (Closer* c = AsCloser(slots_[i].value)) (void)c->Close();
    slots_[i].value = nullptr;
  }
  len_ = 0;
}

void userData::Visit(const std::function<void(std::string_view key, const lang::Value& value)>& f) const {
  for (size_t i = 0; i < len_; ++i) f(slots_[i].key, slots_[i].value);
}

lang::Value CloserValue(std::shared_ptr<Closer> c) {
  return lang::Value::NativeOf(std::static_pointer_cast<const void>(std::shared_ptr<const Closer>(std::move(c))),
                               &kCloserType);
}

Closer* AsCloser(const lang::Value& v) {
  if (!v.IsNative() || v.native_type() != &kCloserType) return nullptr;
  // CloserValue stored a non-const Closer; the const is only the Value's view.
  return const_cast<Closer*>(static_cast<const Closer*>(v.native_object()));
}

}  // namespace framework::lib::briskhttp
