// The --help layout of korvane-cli and korvane-devsim: plain sentences within 80 columns.
// Each option shows the value name given with option_text() (or none), never CLI11's own
// tags (validator names such as FILE or NONNEGATIVE, "Needs:", "Excludes:"): the option's
// description says in words what they would say. Descriptions are wrapped under their
// column at word boundaries; a "\n" in one starts a new line.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <sstream>
#include <string>

namespace korvane {

class PlainHelp : public CLI::Formatter {
 public:
  static constexpr size_t kWidth = 80;

  explicit PlainHelp(size_t column) {
    column_width(column);
    label("Positionals", "Arguments");
  }

  // Installs the layout on app, with the descriptions beginning at column (counted from 0).
  static void Use(CLI::App& app, size_t column) { app.formatter(std::make_shared<PlainHelp>(column)); }

  // text broken at spaces into lines of at most width characters; "\n" breaks too.
  static std::string Wrap(const std::string& text, size_t width, const std::string& indent) {
    std::string out;
    std::istringstream paragraphs(text);
    bool firstLine = true;
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
      std::istringstream words(paragraph);
      std::string line;
      for (std::string word; words >> word;) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
          out += (firstLine ? "" : indent) + line + "\n";
          firstLine = false;
          line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
      }
      out += (firstLine ? "" : indent) + line + "\n";
      firstLine = false;
    }
    return out;
  }

  // A blank line between the program's description and its usage line.
  std::string make_description(const CLI::App* app) const override {
    const std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : text + "\n";
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    const std::string& text = opt->get_option_text();
    return text.empty() ? std::string() : " " + text;
  }

  std::string make_option(const CLI::Option* opt, bool isPositional) const override {
    const std::string left = "  " + make_option_name(opt, isPositional) + make_option_opts(opt);
    const std::string description = make_option_desc(opt);
    if (description.empty()) return left + "\n";
    const std::string indent(column_width_, ' ');
    const std::string text = Wrap(description, kWidth - column_width_, indent);
    if (left.size() + 1 > column_width_) return left + "\n" + indent + text;
    return left + std::string(column_width_ - left.size(), ' ') + text;
  }
};

}  // namespace korvane
