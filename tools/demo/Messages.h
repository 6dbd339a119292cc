#pragma once
// How the demo reports a failure: one line on standard error, and the engine's
// own message for the call that failed.

#include <string>

namespace orvanel_demo
{

constexpr int exitFailure = 1; // a file, device or engine call failed
constexpr int exitUsage = 2;   // the command line is wrong

// Prints "orvanel-demo: <what>" on standard error.
void fail(const std::string& what);

// The engine's last error text, or a note that it gave none.
std::string lastError();

} // namespace orvanel_demo
