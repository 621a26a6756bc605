// Helpers for tests that run inside a simulated appliance and use its fixed paths.
#pragma once

#include <functional>
#include <string>

// Runs a body in a forked child and returns its exit status (or 128 + signal), so that
// each case starts with empty process caches and an empty lock table.
int InChild(const std::function<int()> &body);

void WriteFile(const std::string &path, const std::string &content);
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);
void RemovePath(const std::string &path);
