#include "framework/core/vfs/testing/test_table.h"

namespace framework::core::vfs::testing {

std::string TestTableFolder() { return RUVO_VFS_TEST_FOLDER; }

}  // namespace framework::core::vfs::testing
