#include "modules/common/secret_mask.h"

#include "core/secret_settings.h"

namespace modules::common {

namespace {

bool IsUnset(const lang::Value& v) { return v.IsNull() || (v.IsString() && v.AsString().empty()); }

bool IsMaskedText(const lang::Value& v) { return v.IsString() && v.AsString() == kMaskedValue; }

}  // namespace

bool IsSecretKey(std::string_view key) { return core::IsSecretSettingKey(key); }

void MaskSecretKeys(const lang::Value& v) {
  if (v.IsMapLike()) {
    for (auto& [key, value] : v.MutableMap()) {
      if (IsSecretKey(key)) {
        if (!IsUnset(value)) value = lang::Value(kMaskedValue);
      } else {
        MaskSecretKeys(value);
      }
    }
  } else if (v.IsList()) {
    for (const lang::Value& item : v.AsList()) MaskSecretKeys(item);
  }
}

void MaskAllValues(const lang::Value& v) {
  if (!v.IsMapLike()) return;
  for (auto& [key, value] : v.MutableMap()) {
    if (!IsUnset(value)) value = lang::Value(kMaskedValue);
  }
}

void RestoreMasked(const lang::Value& incoming, const lang::Value& stored) {
  if (incoming.IsMapLike() && stored.IsMapLike()) {
    for (auto& [key, value] : incoming.MutableMap()) {
      const lang::Value* old = stored.Find(key);
      if (old == nullptr) continue;
      if (IsMaskedText(value)) {
        value = *old;
      } else {
        RestoreMasked(value, *old);
      }
    }
  } else if (incoming.IsList() && stored.IsList()) {
    lang::List& items = incoming.MutableList();
    const lang::List& olds = stored.AsList();
    for (size_t i = 0; i < items.size() && i < olds.size(); ++i) {
      if (IsMaskedText(items[i])) {
        items[i] = olds[i];
      } else {
        RestoreMasked(items[i], olds[i]);
      }
    }
  }
}

}  // namespace modules::common
