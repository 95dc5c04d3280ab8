/*
 * Binds the fields of the configuration records to their JSON keys, for the file API and the
 * manager's sync messages alike. Renaming a key here changes the wire format on every route that
 * uses the record.
 */
#include "framework/modules/configs/common/common.h"

namespace framework::modules::configs::common {

// Managed has no omitempty, so false is written out, while other fields are dropped at their empty
// value.
DESCRIBE_RECORD(ConfigFile, NO_BASES,
  (Name, R"(json:"name,omitempty")"),
  (Location, R"(json:"location,omitempty")"),
  (Content, R"(json:"content,omitempty")"),
  (Updated, R"(json:"updated,omitempty")"),
  (Version, R"(json:"version,omitempty")"),
  (Size, R"(json:"size,omitempty")"),
  (Readonly, R"(json:"readonly,omitempty")"),
  (Managed, R"(json:"managed")"),
  (Hash, R"(json:"hash,omitempty")"));

DESCRIBE_RECORD(ConfigList, NO_BASES,
  (Main, R"(json:"main,omitempty")"),
  (Configs, R"(json:"configs,omitempty")"));

DESCRIBE_RECORD(ConfigUpdateRequest, NO_BASES, (Configs, R"(json:"configs")"));

DESCRIBE_RECORD(ConfigDeleteRequest, NO_BASES, (Configs, R"(json:"configs")"));

// No field is optional here: an unforced sync still sends "force_sync":false, which the client's
// test looks for.
DESCRIBE_RECORD(ConfigSyncRequest, NO_BASES,
  (ForceSync, R"(json:"force_sync")"),
  (Hash, R"(json:"hash")"),
  (Client, R"(json:"client")"),
  (Configs, R"(json:"configs")"));

DESCRIBE_RECORD(ChangedConfigs, NO_BASES,
  (CreatedConfigs, R"(json:"created,omitempty")"),
  (DeletedConfigs, R"(json:"deleted,omitempty")"),
  (UpdatedConfigs, R"(json:"updated,omitempty")"));

DESCRIBE_RECORD(KeystoreValue, NO_BASES,
  (Type, R"(json:"type")"),
  (Value, R"(json:"value")"));

DESCRIBE_RECORD(Secrets, NO_BASES, (Keystore, R"(json:"keystore,omitempty")"));

DESCRIBE_RECORD(ConfigSyncResponse, NO_BASES,
  (Changed, R"(json:"changed")"),
  (Configs, R"(json:"configs,omitempty")"),
  (Secrets, R"(json:"secrets,omitempty")"));

}  // namespace framework::modules::configs::common
