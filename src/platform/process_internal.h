// What the tests of the Windows form of process.h set (process_windows.cpp).
#pragma once

namespace velmor::platform::detail {

// The code page the output of started programs is read in; 0 (the default)
// is the console's OEM code page, GetOEMCP() (866 on a Russian Windows).
void SetOutputCodePageForTesting(unsigned code_page);

}  // namespace velmor::platform::detail
