// SPDX-License-Identifier: Apache-2.0
// The pager, the terminal's width and colour (see Terminal.h).
#include "Terminal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#  include <sys/ioctl.h>
#  include <unistd.h>
#endif

namespace zklog {

size_t TerminalColumns() {
  const char* env = getenv("COLUMNS");
  if (env && *env) {
    const long n = strtol(env, 0, 10);
    if (n > 0 && n < 10000) return (size_t)n;
  }
#if !defined(_WIN32)
  struct winsize ws;
  if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
  return 0;
}

bool ParseColorWord(const std::string& word) { return word == "auto" || word == "always" || word == "never"; }

bool ColorWanted(const std::string& word, bool toTerminal) {
  if (word == "always") return true;
  if (word == "never") return false;
#if defined(_WIN32)
  // A console shows escape sequences only where virtual-terminal processing
  // is on, which the tool does not turn on: colour only when asked for.
  (void)toTerminal;
  return false;
#else
  const char* no = getenv("NO_COLOR");
  return toTerminal && !(no && *no);
#endif
}

bool Pager::Start() {
#if defined(_WIN32)
  return false;
#else
  const char* env = getenv("PAGER");
  const std::string pager = env ? env : "less -FRSX";
  if (pager.empty() || pager == "cat") return false;
  fflush(stdout);
  FILE* pipe = popen(pager.c_str(), "w");
  if (!pipe) return false;
  // Standard output becomes the pager's pipe, so that every print reaches it.
  if (dup2(fileno(pipe), 1) < 0) {
    pclose(pipe);
    return false;
  }
  m_pipe = pipe;
  return true;
#endif
}

void Pager::Finish() {
#if !defined(_WIN32)
  if (!m_pipe) return;
  fflush(stdout);
  close(1);  // the pager sees the end of its input
  pclose(static_cast<FILE*>(m_pipe));
  m_pipe = 0;
#endif
}

}  // namespace zklog
