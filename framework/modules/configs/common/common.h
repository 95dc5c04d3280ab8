// File: common.h
// The records of the configuration-file API and of the configuration
// manager's wire protocol: one file with its metadata, the list of a node's
// files, the update and delete requests of the file routes, and the sync
// request and answer exchanged with the manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/host/host.h"
#include "framework/core/lang/record.h"

namespace framework::modules::configs::common {

// One configuration file. Version is the number of its version header, -1
// when it has none; Readonly marks the main file.
struct ConfigFile {
  std::string Name;
  std::string Location;
  std::string Content;
  int64_t Updated = 0;
  int64_t Version = 0;
  int64_t Size = 0;
  bool Readonly = false;
  bool Managed = false;
  std::string Hash;
};
DECLARE_RECORD(ConfigFile);

// The main file (absent when the node runs without one) and the files of the
// configuration directory, keyed by their path relative to that directory.
struct ConfigList {
  std::shared_ptr<ConfigFile> Main;
  std::map<std::string, ConfigFile> Configs;
};
DECLARE_RECORD(ConfigList);

struct ConfigUpdateRequest {
  std::map<std::string, std::string> Configs;
};
DECLARE_RECORD(ConfigUpdateRequest);

struct ConfigDeleteRequest {
  std::vector<std::string> Configs;
};
DECLARE_RECORD(ConfigDeleteRequest);

struct ConfigSyncRequest {
  bool ForceSync = false;
  std::string Hash;
  framework::core::host::Instance Client;
  ConfigList Configs;
};
DECLARE_RECORD(ConfigSyncRequest);

struct ChangedConfigs {
  std::map<std::string, ConfigFile> CreatedConfigs;
  std::map<std::string, ConfigFile> DeletedConfigs;
  std::map<std::string, ConfigFile> UpdatedConfigs;
};
DECLARE_RECORD(ChangedConfigs);

// One key-store entry handed out by the manager; only "plaintext" is applied.
struct KeystoreValue {
  std::string Type;
  std::string Value;
};
DECLARE_RECORD(KeystoreValue);

struct Secrets {
  std::map<std::string, KeystoreValue> Keystore;
};
DECLARE_RECORD(Secrets);

struct ConfigSyncResponse {
  bool Changed = false;
  ChangedConfigs Configs;
  std::shared_ptr<common::Secrets> Secrets;
};
DECLARE_RECORD(ConfigSyncResponse);

}  // namespace framework::modules::configs::common
