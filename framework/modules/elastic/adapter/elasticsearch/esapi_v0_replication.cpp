// The replication and security operations: only Lorvane clusters have them
// (lorvane.h); every other adapter answers "unsupport feature" at once.
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v0.h"

namespace framework::modules::elastic::adapter::elasticsearch {

// Answers the replication, user, role and privilege operations with one fixed error, without
// reading the arguments or sending a request. The members below get it from ErrUnsupported, so its
// wording is kept in this one place and a change to it shows in all of them. Since no state is
// involved, the result is the same for any input and any order of calls.
lang::error ESAPIV0::ErrUnsupported() { return errors::New("unsupport feature"); }

lang::error ESAPIV0::StartReplication(const std::string&, const std::string&) { return ErrUnsupported(); }
lang::error ESAPIV0::StopReplication(const std::string&, const std::string&) { return ErrUnsupported(); }
lang::error ESAPIV0::PauseReplication(const std::string&, const std::string&) { return ErrUnsupported(); }
lang::error ESAPIV0::ResumeReplication(const std::string&, const std::string&) { return ErrUnsupported(); }
// Where a value is expected, the braces build an empty string next to the error. An empty string
// alone could pass for an empty reply, so callers must look at the error first.
elastic::Answer<std::string> ESAPIV0::GetReplicationStatus(const std::string&) { return {{}, ErrUnsupported()}; }
elastic::Answer<std::string> ESAPIV0::GetReplicationFollowerStats(const std::string&) { return {{}, ErrUnsupported()}; }
lang::error ESAPIV0::CreateAutoFollowReplication(const std::string&, const std::string&) { return ErrUnsupported(); }
lang::error ESAPIV0::DeleteAutoFollowReplication(const std::string&, const std::string&) { return ErrUnsupported(); }
elastic::Answer<std::string> ESAPIV0::GetAutoFollowStats(const std::string&) { return {{}, ErrUnsupported()}; }
elastic::Answer<std::string> ESAPIV0::GetUser(const std::string&) { return {{}, ErrUnsupported()}; }
elastic::Answer<std::string> ESAPIV0::GetUsers() { return {{}, ErrUnsupported()}; }
// Returning the error itself matters here, because a null one would tell the caller that the user
// had been deleted.
lang::error ESAPIV0::DeleteUser(const std::string&) { return ErrUnsupported(); }
lang::error ESAPIV0::PutUser(const std::string&, const std::string&) { return ErrUnsupported(); }
elastic::Answer<std::string> ESAPIV0::GetRole(const std::string&) { return {{}, ErrUnsupported()}; }
elastic::Answer<std::string> ESAPIV0::GetRoles() { return {{}, ErrUnsupported()}; }
lang::error ESAPIV0::DeleteRole(const std::string&) { return ErrUnsupported(); }
lang::error ESAPIV0::PutRole(const std::string&, const std::string&) { return ErrUnsupported(); }
elastic::Answer<std::string> ESAPIV0::GetPrivileges() { return {{}, ErrUnsupported()}; }

}  // namespace framework::modules::elastic::adapter::elasticsearch
