#include "modules/common/secret_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace modules::common {

namespace {

constexpr std::array<std::string_view, 7> kSecretKeyParts = {
    "secret", "password", "passwd", "token", "private_key", "api_key", "credential",
};

bool IsUnset(const lang::Value& v) { return v.IsNull() || (v.IsString() && v.AsString().empty()); }

bool IsMaskedText(const lang::Value& v) { return v.IsString() && v.AsString() == kMaskedValue; }

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(kSecretKeyParts.begin(), kSecretKeyParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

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
