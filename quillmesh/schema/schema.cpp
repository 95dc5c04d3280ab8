// Record descriptions of schema.h.
#include "quillmesh/schema/schema.h"

namespace quillmesh::schema {

// These lists repeat the fields of the structs in schema.h, so a field added or renamed there
// needs the same change here.
DESCRIBE_RECORD(AgentAction, NO_BASES, (Tool, ""), (ToolInput, ""), (Log, ""), (ToolID, ""));

DESCRIBE_RECORD(AgentFinish, NO_BASES, (ReturnValues, ""), (Log, ""));

DESCRIBE_RECORD(AgentStep, NO_BASES, (Action, ""), (Observation, ""));

DESCRIBE_RECORD(Document, NO_BASES, (PageContent, ""), (Metadata, ""), (Score, ""));

}  // namespace quillmesh::schema
