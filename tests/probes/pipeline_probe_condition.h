// The `condition` mode of pipeline_probe:
//   pipeline_probe condition 'CONDITION-JSON' [--debug]  < values.json
// builds the condition, checks it against the JSON object on stdin (dotted
// GetValue) and prints {"result":true|false,"string":"<String()>"}. A
// construction error prints its text and returns 1; a usage error returns 2.
#pragma once

// argv[0] is the word after `condition`.
int RunConditionMode(int argc, char** argv);
