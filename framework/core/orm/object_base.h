// File: object_base.h
// ORMObjectBase, the part every stored record embeds (identifier, creation
// and update times, system values such as the owner), and the interfaces
// records satisfy through it.
//
//   struct Document : orm::ORMObjectBase {
//     std::string Title;
//   };
//   DECLARE_RECORD(Document);
//   // document.cpp: the description, with BASES(orm::ORMObjectBase) and (Title, R"(json:"title")")
//
//   doc.SetOwnerID(user_id);
//   query.Filter(orm::TermQuery(orm::GetSystemFieldKey("owner_id"), user_id));
//
// A record belongs to the caller that holds it; nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::orm {

namespace lang = framework::core::lang;
namespace util = framework::core::util;

// System value names in use.
inline constexpr std::string_view kSystemOwnerID = "owner_id";
inline constexpr std::string_view kSystemTenantID = "tenant_id";
inline constexpr std::string_view kSystemTeamsID = "teams_id";
inline constexpr std::string_view kSystemParentPath = "parent_path";

// A record with an identifier.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string GetID() const = 0;
  virtual void SetID(std::string id) = 0;
};

// A record with system values.
class SystemFieldAccessor {
 public:
  virtual ~SystemFieldAccessor() = default;
  virtual std::string GetOwnerID() const = 0;
  virtual bool GetSystemBool(std::string_view name) const = 0;
  virtual int64_t GetSystemInt(std::string_view name) const = 0;
  virtual std::string GetSystemString(std::string_view name) const = 0;
  // The value and true; null and false when the map is absent or lacks the name.
  virtual std::pair<lang::Value, bool> GetSystemValue(std::string_view name) const = 0;
  virtual void SetOwnerID(std::string owner) = 0;
  virtual void SetSystemValue(std::string_view name, lang::Value value) = 0;
  // Replaces the whole map (the nil map clears it).
  virtual void SetSystemValues(util::MapStr values) = 0;
};

struct ORMObjectBase : public Object, public SystemFieldAccessor {
  std::string ID;
  std::optional<lang::Time> Created;
  std::optional<lang::Time> Updated;
  util::MapStr System = nullptr;  // absent until first set

  std::string GetID() const override { return ID; }
  void SetID(std::string id) override { ID = std::move(id); }

  std::string GetOwnerID() const override;
  bool GetSystemBool(std::string_view name) const override;
  // An int or int64 keeps its value, a float64 is cut toward zero, anything
  // else is 0.
  int64_t GetSystemInt(std::string_view name) const override;
  std::string GetSystemString(std::string_view name) const override;
  std::pair<lang::Value, bool> GetSystemValue(std::string_view name) const override;
  void SetOwnerID(std::string owner) override;
  void SetSystemValue(std::string_view name, lang::Value value) override;
  void SetSystemValues(util::MapStr values) override;
};
DECLARE_RECORD(ORMObjectBase);

// "_system." followed by the name: the document field queries filter on.
std::string GetSystemFieldKey(std::string_view name);

}  // namespace framework::core::orm
