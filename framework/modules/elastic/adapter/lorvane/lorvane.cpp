/*
 * Sends the replication and security calls of the adapter to the engine. Each method builds its
 * URL from GetEndpoint(), a fixed path and, where the call names an index, user or role, that name
 * run through PathSegment. The inherited Request sends it, and the reply goes to FailUnless200
 * where the caller needs just success or failure, or to BodyOn200 where it wants the answer's
 * text. The methods keep nothing between calls, so no order among them is needed here.
 */
#include "framework/modules/elastic/adapter/lorvane/lorvane.h"

#include "framework/modules/elastic/adapter/elasticsearch/request_parts.h"

namespace framework::modules::elastic::adapter::lorvane {

using elasticsearch::PathSegment;

namespace {
// Replaces only a body of length zero; a body of blanks goes out as it came. Pause and resume use
// it, while the other calls send an empty body as empty.
std::string OrEmptyObject(const std::string& body) { return body.empty() ? "{}" : body; }
}  // namespace

// ---- replication -------------------------------------------------------------------

lang::error APIV1::StartReplication(const std::string& followIndex, const std::string& body) {
  // PathSegment keeps a name with a slash inside one segment: "f/1" gives
  // "/_replication/f%2F1/_start". Without it the slash would split the name and change the
  // endpoint.
  return FailUnless200(
      Request(std::nullopt, "PUT", GetEndpoint() + "/_replication/" + PathSegment(followIndex) + "/_start", body));
}

lang::error APIV1::StopReplication(const std::string& indexName, const std::string& body) {
  return FailUnless200(
      Request(std::nullopt, "POST", GetEndpoint() + "/_replication/" + PathSegment(indexName) + "/_stop", body));
}

lang::error APIV1::PauseReplication(const std::string& followIndex, const std::string& body) {
  // The body passes through OrEmptyObject, so a caller with no options may give "" and the engine
  // still receives a JSON object.
  return FailUnless200(Request(std::nullopt, "POST",
                               GetEndpoint() + "/_replication/" + PathSegment(followIndex) + "/_pause",
                               OrEmptyObject(body)));
}

lang::error APIV1::ResumeReplication(const std::string& followIndex, const std::string& body) {
  return FailUnless200(Request(std::nullopt, "POST",
                               GetEndpoint() + "/_replication/" + PathSegment(followIndex) + "/_resume",
                               OrEmptyObject(body)));
}

elastic::Answer<std::string> APIV1::GetReplicationStatus(const std::string& followIndex) {
  return BodyOn200(
      Request(std::nullopt, "GET", GetEndpoint() + "/_replication/" + PathSegment(followIndex) + "/_status", ""));
}

elastic::Answer<std::string> APIV1::GetReplicationFollowerStats(const std::string&) {
  // The parameter is left unnamed because the path has no place for it; two different indices give
  // the same request.
  return BodyOn200(Request(std::nullopt, "GET", GetEndpoint() + "/_replication/all_status", ""));
}

lang::error APIV1::CreateAutoFollowReplication(const std::string&, const std::string& body) {
  return FailUnless200(Request(std::nullopt, "POST", GetEndpoint() + "/_replication/_autofollow", body));
}

lang::error APIV1::DeleteAutoFollowReplication(const std::string&, const std::string& body) {
  // This DELETE carries a body: the path is the same for every rule, so whatever tells the rules
  // apart has to be in the body.
  return FailUnless200(Request(std::nullopt, "DELETE", GetEndpoint() + "/_replication/_autofollow", body));
}

elastic::Answer<std::string> APIV1::GetAutoFollowStats(const std::string&) {
  return BodyOn200(Request(std::nullopt, "GET", GetEndpoint() + "/_replication/autofollow_stats", ""));
}

// ---- security ------------------------------------------------------------------------

elastic::Answer<std::string> APIV1::GetUser(const std::string& username) {
  return BodyOn200(Request(std::nullopt, "GET", GetEndpoint() + "/_security/user/" + PathSegment(username), ""));
}

elastic::Answer<std::string> APIV1::GetUsers() {
  return BodyOn200(Request(std::nullopt, "GET", GetEndpoint() + "/_security/user", ""));
}

lang::error APIV1::DeleteUser(const std::string& username) {
  return FailUnless200(
      Request(std::nullopt, "DELETE", GetEndpoint() + "/_security/user/" + PathSegment(username), ""));
}

lang::error APIV1::PutUser(const std::string& username, const std::string& body) {
  // The final true makes 201 count as success beside 200, since a PUT that creates the user is
  // answered 201. DeleteUser leaves it out, so a 201 there is an error.
  return FailUnless200(
      Request(std::nullopt, "PUT", GetEndpoint() + "/_security/user/" + PathSegment(username), body), true);
}

elastic::Answer<std::string> APIV1::GetRole(const std::string& roleName) {
  return BodyOn200(Request(std::nullopt, "GET", GetEndpoint() + "/_security/role/" + PathSegment(roleName), ""));
}

elastic::Answer<std::string> APIV1::GetRoles() {
  return BodyOn200(Request(std::nullopt, "GET", GetEndpoint() + "/_security/role", ""));
}

lang::error APIV1::DeleteRole(const std::string& roleName) {
  return FailUnless200(
      Request(std::nullopt, "DELETE", GetEndpoint() + "/_security/role/" + PathSegment(roleName), ""));
}

lang::error APIV1::PutRole(const std::string& roleName, const std::string& body) {
  // Takes 201 as success for the same reason as PutUser: the role may be new.
  return FailUnless200(
      Request(std::nullopt, "PUT", GetEndpoint() + "/_security/role/" + PathSegment(roleName), body), true);
}

elastic::Answer<std::string> APIV1::GetPrivileges() {
  return BodyOn200(Request(std::nullopt, "GET", GetEndpoint() + "/_security/privilege", ""));
}

}  // namespace framework::modules::elastic::adapter::lorvane
