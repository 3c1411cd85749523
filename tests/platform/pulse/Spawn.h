#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tandel::test {

// Starts `argv` (searched in PATH) with standard input, output and error on the
// given descriptors (-1: /dev/null) and `environment` (none: this process's). The
// program is killed when the test process ends, however it ends, so that a test
// that crashes leaves no daemon behind. Returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int in = -1, int out = -1, int err = -1,
            const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace tandel::test
