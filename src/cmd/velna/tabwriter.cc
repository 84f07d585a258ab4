#include "cmd/velna/tabwriter.h"

#include <utility>
#include <vector>

#include "base/strings.h"

namespace velna::cmd {

namespace {

constexpr size_t kPadding = 2;

struct cell {
  std::string_view text;
  size_t width;  // in code points
};
using line = std::vector<cell>;

class formatter {
 public:
  explicit formatter(std::vector<line> lines) : lines_(std::move(lines)) {}
  std::string Run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // A column block is a run of consecutive lines that all have a cell, ended by a tab, in the
  // column: its width is found, then the block's lines are formatted for the next column.
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) continue;
      write(line0, i);
      line0 = i;
      size_t width = 0;
      for (; i < line1 && column + 1 < lines_[i].size(); ++i)
        width = std::max(width, lines_[i][column].width + kPadding);
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;  // line i has no cell here: the loop's step passes over it
    }
    write(line0, line1);
  }

  void write(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const line& l = lines_[i];
      for (size_t j = 0; j < l.size(); ++j) {
        out_ += l[j].text;
        if (j < widths_.size() && j + 1 < l.size()) out_.append(widths_[j] - l[j].width, ' ');
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  std::vector<line> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string TabWriter::Flush() {
  std::string text = std::exchange(buf_, {});
  std::vector<line> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view l = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    line cells;
    size_t from = 0;
    for (;;) {
      size_t tab = l.find('\t', from);
      std::string_view c =
          l.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
      cells.push_back({c, base::RuneCount(c)});
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    lines.push_back(std::move(cells));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return formatter(std::move(lines)).Run();
}

}  // namespace velna::cmd
