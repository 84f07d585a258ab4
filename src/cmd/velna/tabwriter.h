// Tab-aligned tables as the command line prints them: cells end at tabs, each column is as wide
// as its widest cell plus a gap of 2 blanks, and the text after a line's last tab is written as
// it is. Consecutive lines that have a cell in a column align it together; a line without tabs
// ends every column.
#pragma once

#include <string>
#include <string_view>

namespace velna::cmd {

class TabWriter {
 public:
  void Write(std::string_view text) { buf_ += text; }
  // The aligned text of everything written so far; the writer starts again empty.
  std::string Flush();

 private:
  std::string buf_;
};

}  // namespace velna::cmd
