/*
 * Builds the common envelope for host metric events, using the metric name both in the metadata
 * and as the key under "host".
 */
#include "framework/modules/metrics/host/host_event.h"

#include "framework/core/util/mapstr.h"
#include "framework/core/util/network.h"

namespace framework::modules::metrics::host {

namespace util = framework::core::util;

event::Event NewHostEvent(const std::string& name, const std::string& datatype, lang::Value fields,
                          bool withIPLabel) {
  event::Event e;
  e.Metadata.Category = "host";
  e.Metadata.Name = name;
  e.Metadata.Datatype = datatype;
  // Local addresses are looked up only for events that ask for the label.
  if (withIPLabel) {
    util::MapStr labels;
    lang::List ips;
    for (std::string& ip : util::GetLocalIPs()) ips.emplace_back(std::move(ip));
    labels["ip"] = lang::Value::TypedList(std::move(ips), lang::Kind::String);
    e.Metadata.Labels = labels;
  }
  util::MapStr inner;
  // The fields go in as one value, so their dotted keys are not split into levels.
  inner[name] = std::move(fields);
  util::MapStr payload;
  payload["host"] = inner.ToValue();
  e.Fields = payload;
  return e;
}

}  // namespace framework::modules::metrics::host
