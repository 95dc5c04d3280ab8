// File: host_event.h
// The shape every host metric event shares: category "host", no version,
// the payload "host" -> name -> fields (field keys with a dot stay single
// flat keys), and where asked the label "ip" with the machine's IPv4
// addresses.
#pragma once

#include <string>

#include "framework/core/event/event.h"
#include "framework/core/lang/value.h"

namespace framework::modules::metrics::host {

namespace event = framework::core::event;
namespace lang = framework::core::lang;

// `fields` is a MapStr or a described record value.
event::Event NewHostEvent(const std::string& name, const std::string& datatype, lang::Value fields,
                          bool withIPLabel);

}  // namespace framework::modules::metrics::host
