// SPDX-License-Identifier: Apache-2.0
// zklog on a terminal: the pager, the terminal's width and colour.
//
// Output to a terminal goes through $PAGER (`less -FRSX` when it is not set;
// none when it is set empty or to "cat", with --no-pager, or when following).
// The pager runs with standard output as its pipe; Finish waits for it, so
// that the shell's prompt comes back after the pager ends. Colour is on for
// a terminal unless NO_COLOR is set (to anything but "") or --color=never;
// --color=always forces it. On Windows there is no pager, and colour only
// with --color=always (a console shows escapes only in its VT mode).
//
// State: one pager per process, started and finished by one command.
#ifndef ZKLOG_TOOLS_TERMINAL_H
#define ZKLOG_TOOLS_TERMINAL_H

#include <stddef.h>

#include <string>

namespace zklog {

// Columns of the terminal on standard output; 0 when it is none or does not
// say ($COLUMNS is asked first).
size_t TerminalColumns();
// "auto", "always", "never"; false for another word.
bool ParseColorWord(const std::string& word);
// Colour for output that `toTerminal` goes to a terminal, by `word`.
bool ColorWanted(const std::string& word, bool toTerminal);

class Pager {
public:
  Pager() {}
  ~Pager() { Finish(); }
  // Starts the pager on standard output (see above). True when it runs.
  bool Start();
  // Flushes standard output and waits for the pager to end.
  void Finish();

private:
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;
  void* m_pipe = 0;  // FILE* from popen
};

}  // namespace zklog

#endif  // ZKLOG_TOOLS_TERMINAL_H
