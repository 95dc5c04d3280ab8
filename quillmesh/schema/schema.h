// File: schema.h
// The small records that agent events carry (an action about to run, the
// final answer, one executed step) and the retrieved document of retriever
// events.
#pragma once

#include <map>
#include <string>

#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace quillmesh::schema {

namespace lang = framework::core::lang;

// A tool call an agent is about to make.
struct AgentAction {
  std::string Tool;       // the tool name as the model wrote it
  std::string ToolInput;
  std::string Log;        // the model's whole output that produced the action
  std::string ToolID;
};
DECLARE_RECORD(AgentAction);

// An agent's final answer.
struct AgentFinish {
  std::map<std::string, lang::Value> ReturnValues;
  std::string Log;
};
DECLARE_RECORD(AgentFinish);

// One executed action and what the tool returned (or the text standing in for it).
struct AgentStep {
  AgentAction Action;
  std::string Observation;
};
DECLARE_RECORD(AgentStep);

// A document a retriever found.
struct Document {
  std::string PageContent;
  std::map<std::string, lang::Value> Metadata;
  float Score = 0;
};
DECLARE_RECORD(Document);

}  // namespace quillmesh::schema
