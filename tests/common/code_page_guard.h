#pragma once

#include "common/code_page.h"

/// Pins the narrow code page for one test and restores the previous one afterwards.
class CodePageGuard {
 public:
  explicit CodePageGuard(CodePage page) : previous_(code_page()) { set_code_page(page); }
  ~CodePageGuard() { set_code_page(previous_); }
  CodePageGuard(const CodePageGuard&) = delete;
  CodePageGuard& operator=(const CodePageGuard&) = delete;

 private:
  CodePage previous_;
};
