#include "plugins/processors/fileproc/vips_image.h"

#include <mutex>
#include <string>

namespace plugins::processors::fileproc {

void InitVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("ruvo") != 0) return;
    vips_cache_set_max(0);
    vips_concurrency_set(1);
  });
}

lang::error VipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return lang::NewError(text.empty() ? "libvips failed" : text);
}

}  // namespace plugins::processors::fileproc
