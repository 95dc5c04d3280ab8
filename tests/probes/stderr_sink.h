// File: stderr_sink.h
// The log sink of the probes: log lines go to stderr in the default line
// format, so stdout holds only the probe's results.
//
//   lang::log::SetSink(std::make_shared<probes::StderrSink>());
#pragma once

#include <iostream>

#include "framework/core/lang/log.h"

namespace probes {

class StderrSink final : public framework::core::lang::log::Sink {
 public:
  void Write(const framework::core::lang::log::Record& r) override {
    std::cerr << framework::core::lang::log::FormatDefault(r);
  }
  void Flush() override { std::cerr.flush(); }
};

}  // namespace probes
