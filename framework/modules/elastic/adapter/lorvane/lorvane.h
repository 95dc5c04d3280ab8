// File: lorvane.h
// The adapters of Lorvane clusters: APIV1 (versions other than 2.x) speaks
// the 7.7 forms of Elasticsearch and adds the replication ("_replication")
// and security ("_security") endpoints; APIV2 (2.x) changes nothing of it.
//
// Bodies and answers are the engine's JSON, passed through unread. Names
// are one path segment. Success is status 200 (200 or 201 for PutUser and
// PutRole); any other status is an error whose text is the answer.
#pragma once

#include "framework/modules/elastic/adapter/elasticsearch/esapi_v7.h"

namespace framework::modules::elastic::adapter::lorvane {

namespace elasticsearch = ::framework::modules::elastic::adapter::elasticsearch;
namespace elastic = ::framework::core::elastic;
namespace lang = ::framework::core::lang;

class APIV1 : public elasticsearch::ESAPIV7_7 {
 public:
  using elasticsearch::ESAPIV7_7::ESAPIV7_7;
  std::string TypeName() const override { return "lorvane.APIV1"; }

  lang::error StartReplication(const std::string& followIndex, const std::string& body) override;
  lang::error StopReplication(const std::string& indexName, const std::string& body) override;
  // An empty body is sent as "{}".
  lang::error PauseReplication(const std::string& followIndex, const std::string& body) override;
  lang::error ResumeReplication(const std::string& followIndex, const std::string& body) override;
  elastic::Answer<std::string> GetReplicationStatus(const std::string& followIndex) override;
  // The statistics of every follower; the index is not used.
  elastic::Answer<std::string> GetReplicationFollowerStats(const std::string& followIndex) override;
  // One endpoint for every rule: the name is not used.
  lang::error CreateAutoFollowReplication(const std::string& autoFollowPatternName,
                                          const std::string& body) override;
  lang::error DeleteAutoFollowReplication(const std::string& autoFollowPatternName,
                                          const std::string& body) override;
  elastic::Answer<std::string> GetAutoFollowStats(const std::string& autoFollowPatternName) override;
  elastic::Answer<std::string> GetUser(const std::string& username) override;
  elastic::Answer<std::string> GetUsers() override;
  lang::error DeleteUser(const std::string& username) override;
  lang::error PutUser(const std::string& username, const std::string& body) override;
  elastic::Answer<std::string> GetRole(const std::string& roleName) override;
  elastic::Answer<std::string> GetRoles() override;
  lang::error DeleteRole(const std::string& roleName) override;
  lang::error PutRole(const std::string& roleName, const std::string& body) override;
  elastic::Answer<std::string> GetPrivileges() override;
};

class APIV2 : public APIV1 {
 public:
  using APIV1::APIV1;
  std::string TypeName() const override { return "lorvane.APIV2"; }
};

}  // namespace framework::modules::elastic::adapter::lorvane
