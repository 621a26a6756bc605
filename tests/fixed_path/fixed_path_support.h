// Helpers for tests that run inside a simulated appliance and use its fixed paths.
#pragma once

#include <functional>
#include <string>

#include "test_support.h"  // WriteFile, ReadFile, Exists

// Runs a body in a forked child and returns its exit status (or 128 + signal), so that
// each case starts with empty process caches and an empty lock table.
int InChild(const std::function<int()> &body);

void RemovePath(const std::string &path);
