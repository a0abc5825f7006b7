#include "app/ini_rules.h"

#include <vector>

#include "text/blanks.h"
#include "text/text_case.h"

namespace printrelay {
namespace {

// One line of the file as it stands: its text without the line break, and the break itself
// ("\n", "\r\n" or nothing on a last line without one), so untouched lines go back byte for byte.
struct Line {
  std::string_view text;
  std::string_view ending;
};

std::vector<Line> SplitLines(std::string_view fileText) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < fileText.size()) {
    std::size_t newline = fileText.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back({fileText.substr(start), {}});
      break;
    }
    std::size_t textEnd = newline;
    if (textEnd > start && fileText[textEnd - 1] == '\r') --textEnd;
    lines.push_back(
        {fileText.substr(start, textEnd - start), fileText.substr(textEnd, newline + 1 - textEnd)});
    start = newline + 1;
  }
  return lines;
}

// Blanks around names and values; a stray carriage return at the end goes with them.
std::string_view Trim(std::string_view s) {
  return printrelay::Trim(s, IsBlank, [](char c) { return IsBlank(c) || c == '\r'; });
}

// "[name]" with blanks allowed around the name and before the bracket.
std::optional<std::string_view> SectionName(std::string_view lineText) {
  std::string_view t = Trim(lineText);
  if (t.empty() || t.front() != '[') return std::nullopt;
  std::size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

// "key=value": the key is the trimmed text before the first "=".
std::optional<std::string_view> KeyName(std::string_view lineText) {
  std::size_t eq = lineText.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(lineText.substr(0, eq));
}

// Where a section's lines are: [header, end) with end the next section's header or the end.
struct SectionSpan {
  std::size_t header;
  std::size_t end;
};

std::optional<SectionSpan> FindSection(const std::vector<Line>& lines, std::string_view section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionName(lines[i].text);
    if (!name || !EqualsIgnoringCase(*name, section)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !SectionName(lines[end].text)) ++end;
    return SectionSpan{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> FindKey(const std::vector<Line>& lines, SectionSpan span,
                                   std::string_view key) {
  for (std::size_t i = span.header + 1; i < span.end; ++i) {
    auto name = KeyName(lines[i].text);
    if (name && EqualsIgnoringCase(*name, key)) return i;
  }
  return std::nullopt;
}

// The value of a "key=value" line: blanks and one pair of quotes around it go, and it is cut
// to the longest value kept.
std::string ValueOf(std::string_view lineText) {
  std::string_view value = Trim(lineText.substr(lineText.find('=') + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  if (value.size() > kMaxIniValueLength) value = value.substr(0, kMaxIniValueLength);
  return std::string(value);
}

// New lines follow the file's own convention; a new file gets plain line feeds.
std::string_view LineBreakOf(const std::vector<Line>& lines) {
  for (const Line& line : lines)
    if (!line.ending.empty()) return line.ending;
  return "\n";
}

}  // namespace

bool IsIniText(std::string_view fileText) {
  return fileText.find('\0') == std::string_view::npos;
}

std::optional<std::string> ReadIniValue(std::string_view fileText, std::string_view section,
                                        std::string_view key) {
  const std::vector<Line> lines = SplitLines(fileText);
  auto span = FindSection(lines, section);
  if (!span) return std::nullopt;
  auto index = FindKey(lines, *span, key);
  if (!index) return std::nullopt;
  return ValueOf(lines[*index].text);
}

std::vector<IniEntry> ReadIniEntries(std::string_view fileText, std::string_view sectionPrefix) {
  std::vector<IniEntry> entries;
  std::optional<std::string_view> section;
  const std::vector<Line> lines = SplitLines(fileText);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto name = SectionName(lines[i].text)) {
      const bool matches = name->size() >= sectionPrefix.size() &&
                           EqualsIgnoringCase(name->substr(0, sectionPrefix.size()), sectionPrefix);
      section = matches ? name : std::nullopt;
      continue;
    }
    if (!section) continue;
    if (auto key = KeyName(lines[i].text))
      entries.push_back({std::string(*section), std::string(*key), ValueOf(lines[i].text), i + 1});
  }
  return entries;
}

std::string WriteIniValue(std::string_view fileText, std::string_view section, std::string_view key,
                          std::string_view value) {
  const std::vector<Line> lines = SplitLines(fileText);
  const std::string_view lineBreak = LineBreakOf(lines);
  std::string out;
  out.reserve(fileText.size() + section.size() + key.size() + value.size() + 8);
  auto append = [&](const Line& line) {
    out += line.text;
    out += line.ending;
  };

  auto span = FindSection(lines, section);
  if (!span) {
    for (const Line& line : lines) append(line);
    if (!out.empty() && out.back() != '\n') out += lineBreak;
    out.append("[").append(section).append("]").append(lineBreak);
    out.append(key).append("=").append(value).append(lineBreak);
    return out;
  }

  if (auto index = FindKey(lines, *span, key)) {
    // The key keeps the spelling it has in the file; only its value changes.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i != *index) {
        append(lines[i]);
        continue;
      }
      out.append(Trim(lines[i].text.substr(0, lines[i].text.find('='))))
          .append("=")
          .append(value)
          .append(lines[i].ending);
    }
    return out;
  }

  // A new key goes after the section's last non-blank line, before the blank lines that
  // usually separate it from the next section.
  std::size_t insertAfter = span->header;
  for (std::size_t i = span->header + 1; i < span->end; ++i)
    if (!Trim(lines[i].text).empty()) insertAfter = i;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    append(lines[i]);
    if (i == insertAfter) {
      if (lines[i].ending.empty()) out += lineBreak;
      out.append(key).append("=").append(value);
      out += lines[i].ending.empty() ? std::string_view{} : lineBreak;
    }
  }
  return out;
}

}  // namespace printrelay
