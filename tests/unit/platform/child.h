// The test program doubles as the second process of the cross-process tests.
#pragma once

#include <string>
#include <vector>

namespace platform_test {

// Runs this test program again as a child in `role` with `arguments`; returns its exit code, or
// -1 when it could not be started or did not end within timeoutMs.
int RunChild(const std::string& role, const std::vector<std::string>& arguments, unsigned timeoutMs = 30000);

// Arguments that a naive command line would split or mangle; the echo-args child checks that it
// received exactly these.
inline const std::vector<std::string> kTrickyArguments = {
    "plain", "two words", "", "quote\"inside", "trailing\\", "back\\\"slash", "tab\there", "C:\\dir with space\\"};

// A name no other run of the tests uses at the same time.
std::string UniqueName(const std::string& tag);

}  // namespace platform_test
