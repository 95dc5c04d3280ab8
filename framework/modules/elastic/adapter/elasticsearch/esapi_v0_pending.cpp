// The operations of index management, templates, aliases and lifecycle
// policies, cluster information, replication and security, not built yet.
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"

namespace framework::modules::elastic::adapter::elasticsearch {

// Stubs that give these ESAPIV0 members a definition, so that the class links and a call to one of
// them ends in NotImplemented(). The parameters are unnamed because no body reads them, and no
// stub touches the adapter's state, sends a request or depends on another being called first.
// NotImplemented() stands where a return would, so it must not come back: running off the end of a
// function with a return type is undefined behaviour. A member may be defined once in a program,
// so a stub has to leave when a working body for it is linked in.
lang::error ESAPIV0::CreateIndex(const std::string&, const lang::Map&) { NotImplemented(); }
lang::error ESAPIV0::DeleteIndex(const std::string&) { NotImplemented(); }
// The answer pairs the flag with an error, so a working body can keep "the index is absent"
// (false, null error) apart from "the question could not be asked" (an error). Callers have to
// test the error before they trust a false.
elastic::Answer<bool> ESAPIV0::IndexExists(const std::string&) { NotImplemented(); }
elastic::Answer<lang::Map> ESAPIV0::GetIndex(const std::string&) { NotImplemented(); }
elastic::Answer<util::MapStr> ESAPIV0::GetIndexSettings(const std::string&) { NotImplemented(); }
lang::error ESAPIV0::UpdateIndexSettings(const std::string&, const lang::Map&) { NotImplemented(); }
// The result is a MappingAnswer and not plain text, while UpdateMapping below hands back a string.
// The bool comes before the index name in the argument list, and a string literal in its place
// would convert to true without a compile error.
elastic::Answer<elastic::MappingAnswer> ESAPIV0::GetMapping(bool, const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::UpdateMapping(const std::string&, const std::string&, const std::string&) { NotImplemented(); }
lang::error ESAPIV0::Refresh(const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::Flush(const std::string&) { NotImplemented(); }
lang::error ESAPIV0::Forcemerge(const std::string&, int) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::FieldCaps(const std::string&) { NotImplemented(); }
elastic::Answer<util::MapStr> ESAPIV0::GetIndexStats(const std::string&) { NotImplemented(); }
elastic::Answer<std::shared_ptr<elastic::Stats>> ESAPIV0::GetStats() { NotImplemented(); }
elastic::Answer<elastic::RoutingTable> ESAPIV0::GetIndexRoutingTable(const std::string&) { NotImplemented(); }
// With a void result there is no channel for an error here, unlike the other template members. A
// working body would have to deal with its own failures or change the signature together with the
// header.
void ESAPIV0::InitDefaultTemplate(const std::string&, const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::BuildTemplate(const std::string&, const lang::Value&, const lang::Value&) { NotImplemented(); }
elastic::Answer<bool> ESAPIV0::TemplateExists(const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::PutTemplate(const std::string&, const std::string&) { NotImplemented(); }
elastic::Answer<lang::Map> ESAPIV0::GetTemplate(const std::string&) { NotImplemented(); }
lang::error ESAPIV0::Alias(const std::string&) { NotImplemented(); }
elastic::Answer<std::shared_ptr<std::map<std::string, elastic::AliasInfo>>> ESAPIV0::GetAliases() { NotImplemented(); }
// The answer holds a shared pointer to the map, so two things can be missing: the map, when the
// pointer is null, and entries, when the map is empty. A working body should return a null error
// only with a pointer that callers can dereference.
elastic::Answer<std::shared_ptr<std::map<std::string, elastic::AliasDetailInfo>>> ESAPIV0::GetAliasesDetail() { NotImplemented(); }
elastic::Answer<std::shared_ptr<elastic::AliasAndIndicesResponse>> ESAPIV0::GetAliasesAndIndices() { NotImplemented(); }
elastic::Answer<lang::Map> ESAPIV0::GetILMPolicy(const std::string&) { NotImplemented(); }
lang::error ESAPIV0::PutILMPolicy(const std::string&, const std::string&) { NotImplemented(); }
lang::error ESAPIV0::DeleteILMPolicy(const std::string&) { NotImplemented(); }
// An OptionalContext may be empty: the search operations pass std::nullopt for it when their own
// caller supplied no context. A working body has to accept that case and not dereference the
// context unchecked.
elastic::Answer<std::shared_ptr<elastic::ClusterHealth>> ESAPIV0::ClusterHealth(const elastic::OptionalContext&) { NotImplemented(); }
elastic::Answer<std::shared_ptr<elastic::ClusterHealth>> ESAPIV0::ClusterHealthSpecEndpoint(const elastic::OptionalContext&, const std::string&, const std::string&) { NotImplemented(); }
elastic::Answer<std::shared_ptr<elastic::ClusterState>> ESAPIV0::GetClusterState() { NotImplemented(); }
elastic::Answer<std::shared_ptr<elastic::ClusterStats>> ESAPIV0::GetClusterStats(const elastic::OptionalContext&, const std::string&) { NotImplemented(); }
elastic::Answer<std::shared_ptr<elastic::ClusterStats>> ESAPIV0::GetClusterStatsSpecEndpoint(const elastic::OptionalContext&, const std::string&, const std::string&) { NotImplemented(); }
elastic::Answer<lang::Map> ESAPIV0::GetClusterSettings(const elastic::QueryValues&) { NotImplemented(); }
lang::error ESAPIV0::UpdateClusterSettings(const std::string&) { NotImplemented(); }
elastic::Answer<std::shared_ptr<std::map<std::string, elastic::NodesInfo>>> ESAPIV0::GetNodes() { NotImplemented(); }
elastic::Answer<std::shared_ptr<elastic::NodesInfo>> ESAPIV0::GetNodeInfo(const std::string&) { NotImplemented(); }
// This member and GetIndicesStats return a bare shared pointer with no error beside it, so a null
// pointer is the one signal the type itself leaves for failure. Adding an error means changing the
// declaration and the callers too.
std::shared_ptr<elastic::NodesStats> ESAPIV0::GetNodesStats(const std::string&, const std::string&, const std::string&) { NotImplemented(); }
std::shared_ptr<elastic::IndicesStats> ESAPIV0::GetIndicesStats() { NotImplemented(); }
elastic::Answer<std::shared_ptr<std::map<std::string, elastic::IndexInfo>>> ESAPIV0::GetIndices(const std::string&) { NotImplemented(); }
// The result is a map of maps: a string key leads to an inner map with int keys, each holding one
// ShardInfo. CatShards below gives a flat vector instead, so code written for one cannot take the
// other's result.
elastic::Answer<std::shared_ptr<std::map<std::string, std::map<int, elastic::ShardInfo>>>> ESAPIV0::GetPrimaryShards() { NotImplemented(); }
elastic::Answer<std::vector<elastic::CatShardResponse>> ESAPIV0::CatShards() { NotImplemented(); }
elastic::Answer<std::vector<elastic::CatShardResponse>> ESAPIV0::CatShardsSpecEndpoint(const std::string&) { NotImplemented(); }
elastic::Answer<std::vector<elastic::CatNodeResponse>> ESAPIV0::CatNodes(const std::string&) { NotImplemented(); }
elastic::Answer<std::vector<elastic::CatAllocationResponse>> ESAPIV0::CatAllocation(const elastic::OptionalContext&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::ClusterAllocationExplain(const elastic::OptionalContext&, const std::string&, const elastic::QueryValues&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::GetRemoteInfo() { NotImplemented(); }
// The members that change something return only an error, and the reading ones pair a string with
// it. A null error means success in this adapter, so a placeholder that returned nullptr here
// would report work that was not done.
lang::error ESAPIV0::StartReplication(const std::string&, const std::string&) { NotImplemented(); }
lang::error ESAPIV0::StopReplication(const std::string&, const std::string&) { NotImplemented(); }
lang::error ESAPIV0::PauseReplication(const std::string&, const std::string&) { NotImplemented(); }
lang::error ESAPIV0::ResumeReplication(const std::string&, const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::GetReplicationStatus(const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::GetReplicationFollowerStats(const std::string&) { NotImplemented(); }
lang::error ESAPIV0::CreateAutoFollowReplication(const std::string&, const std::string&) { NotImplemented(); }
lang::error ESAPIV0::DeleteAutoFollowReplication(const std::string&, const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::GetAutoFollowStats(const std::string&) { NotImplemented(); }
// The user, role and privilege readers give back a string and not a decoded record, so
// interpreting the content is left to the caller.
elastic::Answer<std::string> ESAPIV0::GetUser(const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::GetUsers() { NotImplemented(); }
lang::error ESAPIV0::DeleteUser(const std::string&) { NotImplemented(); }
lang::error ESAPIV0::PutUser(const std::string&, const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::GetRole(const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::GetRoles() { NotImplemented(); }
lang::error ESAPIV0::DeleteRole(const std::string&) { NotImplemented(); }
lang::error ESAPIV0::PutRole(const std::string&, const std::string&) { NotImplemented(); }
elastic::Answer<std::string> ESAPIV0::GetPrivileges() { NotImplemented(); }

}  // namespace framework::modules::elastic::adapter::elasticsearch
