// Our stand-in for the system log as NSLog writes to it. Each call makes one line: formatted like
// printf, where "%@" takes a CFTypeRef and prints its description. The line goes to the system log
// (syslog(3), facility user, level notice) and to standard error (with a trailing "\n"), each as
// one write, so lines from different threads never interleave. Lines are cut at 16 KiB.
//
// Tests capture the lines through a hook; while a hook is set the lines still go to the system log
// and to standard error unless TLSystemLogSetEcho(false) was called.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

void NSLog(const char* format, ...);
void NSLogv(const char* format, va_list arguments);

// Called with each line (without "\n") on the logging thread, under the log's lock: keep it short
// and never log from it. Pass an empty function to remove it.
using TLSystemLogHook = std::function<void(const std::string& line)>;
void TLSystemLogSetHook(TLSystemLogHook hook);
// Whether lines also go to syslog and standard error (default true).
void TLSystemLogSetEcho(bool echo);
