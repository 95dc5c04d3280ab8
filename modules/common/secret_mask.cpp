#include "modules/common/secret_mask.h"

#include <optional>
#include <string>

#include "core/encrypted_string.h"
#include "core/secret_settings.h"

namespace modules::common {

namespace {

bool IsUnset(const lang::Value& v) { return v.IsNull() || (v.IsString() && v.AsString().empty()); }

bool IsMaskedText(const lang::Value& v) { return v.IsString() && v.AsString() == kMaskedValue; }

// A text as stored, opened when sealed; none when it does not open.
std::optional<std::string> PlainText(const std::string& text) {
  if (!text.starts_with(core::kEncryptedPrefix)) return text;
  auto plain = core::OpenRecordSecret(text);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// What a client reads of a text that is not under a secret key: a URL with
// its password masked, any other sealed text (a header, an environment
// value) masked whole.
std::optional<lang::Value> MaskedText(const std::string& text) {
  const bool sealed = text.starts_with(core::kEncryptedPrefix);
  if (!sealed && !core::HasURLPassword(text)) return std::nullopt;
  std::optional<std::string> plain = PlainText(text);
  if (plain && core::HasURLPassword(*plain)) return lang::Value(core::MaskURLPassword(*plain));
  return lang::Value(kMaskedValue);
}

// Whether `incoming` is the stored URL as MaskedText showed it.
bool IsMaskedFormOf(const lang::Value& incoming, const lang::Value& stored) {
  if (!incoming.IsString() || !stored.IsString()) return false;
  std::optional<std::string> plain = PlainText(stored.AsString());
  return plain && core::HasURLPassword(*plain) && core::MaskURLPassword(*plain) == incoming.AsString();
}

}  // namespace

bool IsSecretKey(std::string_view key) { return core::IsSecretSettingKey(key); }

void MaskSecretKeys(const lang::Value& v) {
  if (v.IsMapLike()) {
    for (auto& [key, value] : v.MutableMap()) {
      if (IsSecretKey(key)) {
        if (!IsUnset(value)) value = lang::Value(kMaskedValue);
      } else if (value.IsString()) {
        if (std::optional<lang::Value> masked = MaskedText(value.AsString())) value = std::move(*masked);
      } else {
        MaskSecretKeys(value);
      }
    }
  } else if (v.IsList()) {
    for (lang::Value& item : v.MutableList()) {
      if (!item.IsString()) {
        MaskSecretKeys(item);
      } else if (std::optional<lang::Value> masked = MaskedText(item.AsString())) {
        item = std::move(*masked);
      }
    }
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
      if (IsMaskedText(value) || IsMaskedFormOf(value, *old)) {
        value = *old;
      } else {
        RestoreMasked(value, *old);
      }
    }
  } else if (incoming.IsList() && stored.IsList()) {
    lang::List& items = incoming.MutableList();
    const lang::List& olds = stored.AsList();
    for (size_t i = 0; i < items.size() && i < olds.size(); ++i) {
      if (IsMaskedText(items[i]) || IsMaskedFormOf(items[i], olds[i])) {
        items[i] = olds[i];
      } else {
        RestoreMasked(items[i], olds[i]);
      }
    }
  }
}

}  // namespace modules::common
