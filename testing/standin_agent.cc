// A stand-in agent program: runs the steps given as its arguments, in order.
//   out TEXT      writes TEXT and a newline to standard output ($1..$9: the last match's groups)
//   raw TEXT      writes TEXT as it is, with \r and \n read as escapes
//   err TEXT      writes TEXT and a newline to standard error
//   errs N [W]    writes the lines "err 1" to "err N" to standard error, each padded with "."
//                 to W bytes, all in one write
//   outs N TEXT   writes the lines TEXT1 to TEXTN to standard output, all at once
//   bursts N TEXT for each line read until standard input ends, writes TEXT1 to TEXTN at once
//   closein       closes standard input
//   read          reads one line of standard input (ends the program, code 0, at its end)
//   echo          reads one line and writes "echo: " and the line
//   match REGEX   reads one line that must match (ECMAScript); else exits with 4
//   wait-eof      reads until standard input ends
//   closeout      closes standard output
//   hang          waits until killed
//   exit N        exits with N at once (no clean-up of its own)
// An argument that begins with "-" ends the steps: it and the rest are the flags an adapter adds
// after the program (a spec's command followed by the agent's own arguments), and are ignored.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <string>

namespace {
std::smatch lastMatch;
std::string lastLine;

std::string expand(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      size_t g = text[++i] - '0';
      if (g < lastMatch.size()) out += lastMatch[g].str();
      continue;
    }
    out += text[i];
  }
  return out;
}

// "N TEXT": the lines TEXT1 to TEXTN, made first so that they are written at once and the
// reader never waits on this program.
std::string numbered(const std::string& arg) {
  int n = std::stoi(arg);
  std::string text = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
  std::string all;
  for (int k = 1; k <= n; ++k) all += text + std::to_string(k) + "\n";
  return all;
}

bool readLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    if (step.starts_with("-")) break;
    std::string word = step.substr(0, step.find(' '));
    std::string arg = step.find(' ') == std::string::npos ? "" : step.substr(step.find(' ') + 1);
    if (word == "out") {
      std::cout << expand(arg) << "\n" << std::flush;
    } else if (word == "raw") {
      std::string t;
      for (size_t k = 0; k < arg.size(); ++k) {
        if (arg[k] == '\\' && k + 1 < arg.size() && (arg[k + 1] == 'r' || arg[k + 1] == 'n')) {
          t += arg[++k] == 'r' ? '\r' : '\n';
        } else {
          t += arg[k];
        }
      }
      std::cout << t << std::flush;
    } else if (word == "err") {
      std::cerr << arg << "\n" << std::flush;
    } else if (word == "errs") {
      size_t width = arg.find(' ') == std::string::npos ? 0 : std::stoul(arg.substr(arg.find(' ')));
      std::string all;
      for (int k = 1; k <= std::stoi(arg); ++k) {
        std::string line = "err " + std::to_string(k);
        if (line.size() < width) line.append(width - line.size(), '.');
        all += line + "\n";
      }
      std::cerr << all << std::flush;
    } else if (word == "outs") {
      std::cout << numbered(arg) << std::flush;
    } else if (word == "bursts") {
      std::string all = numbered(arg);
      while (readLine(lastLine)) std::cout << all << std::flush;
    } else if (word == "closein") {
      close(0);
    } else if (word == "read") {
      if (!readLine(lastLine)) return 0;
    } else if (word == "echo") {
      if (!readLine(lastLine)) return 0;
      std::cout << "echo: " << lastLine << "\n" << std::flush;
    } else if (word == "match") {
      if (!readLine(lastLine)) return 0;
      static std::string held;  // the match refers into the line it was made from
      held = lastLine;
      if (!std::regex_search(held, lastMatch, std::regex(arg))) {
        std::cerr << "unexpected: " << held << "\n";
        return 4;
      }
    } else if (word == "wait-eof") {
      while (readLine(lastLine)) {
      }
    } else if (word == "closeout") {
      std::cout << std::flush;
      fclose(stdout);
      close(1);
    } else if (word == "hang") {
      for (;;) pause();
    } else if (word == "exit") {
      // At once, as a program that dies: what it wrote may still sit unread in its pipes.
      std::cout << std::flush;
      std::cerr << std::flush;
      _exit(std::stoi(arg));
    } else {
      std::cerr << "standin_agent: unknown step " << step << "\n";
      return 99;
    }
  }
  return 0;
}
