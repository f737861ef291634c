#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The descriptors this process has open now, each as "N -> target" (for
// failure messages); the one used to read the list is left out.
std::vector<std::string> OpenDescriptors();

// How many descriptors this process has open now.
int OpenDescriptorCount();

}  // namespace testsupport
