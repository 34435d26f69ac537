/*
 * Reads a meta-information text: text_lines splits it into lines, feature_blocks finds the lines
 * that open a block and reads each block's name, kind and count, and the two readers built on them
 * turn the blocks into the list of constants and into the range table. Item lines are skipped by
 * count, so an item line that begins like a feature line never opens a block.
 */
#include "tabular/meta.h"

#include <limits>

#include "base/error.h"
#include "base/hash.h"
#include "base/text.h"
#include "tabular/facts.h"

namespace marvok::tabular {
namespace {

constexpr std::string_view kFeature = "Feature Name : ";

// int() of a text: optional sign, decimal digits with single underscores
// between them, surrounding white space allowed.
int64_t parse_count(std::string_view s) {
  std::string_view t = text::strip(s);
  size_t i = 0;
  bool negative = false;
  // The sign needs at least one character after it, so "", "+" and "-" all end as ValueError.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  bool ok = i < t.size();
  int64_t v = 0;
  // Checked before each multiply, so v * 10 + 9 stays far below the int64 limit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 10 - 10;
  for (size_t k = i; ok && k < t.size(); ++k) {
    char c = t[k];
    if (c >= '0' && c <= '9') {
      if (v > kMax) throw Error(ErrorKind::kValue, "count too large: '" + std::string(t) + "'");
      v = v * 10 + (c - '0');
    } else if (c == '_' && k > i && k + 1 < t.size() && t[k - 1] != '_') {
      continue;
    } else {
      ok = false;
    }
  }
  if (!ok)
    throw Error(ErrorKind::kValue, "invalid literal for int() with base 10: " + text::repr(s));
  return negative ? -v : v;
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // A final line feed adds no empty last line: "a\n\nb\n" gives "a", "", "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<FeatureBlock> feature_blocks(const std::vector<std::string_view>& lines) {
  std::vector<FeatureBlock> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.substr(0, kFeature.size()) != kFeature) continue;
    FeatureBlock b;
    b.line = i;
    std::string_view rest = line.substr(kFeature.size());
    size_t tab = rest.rfind('\t');
    b.name = tab == std::string_view::npos ? rest : rest.substr(0, tab);
    std::string_view marker = tab == std::string_view::npos ? std::string_view() : rest.substr(tab);
    if (marker.find("(Not Encoded)") != std::string_view::npos)
      b.kind = FeatureBlock::kUnencoded;
    else if (marker.find("(Encoded)") != std::string_view::npos)
      b.kind = FeatureBlock::kEncoded;
    if (b.kind != FeatureBlock::kUnmarked) {
      b.count = parse_count(text::last_field(line));
      // Jumps over the item lines, capped so i stays below lines.size(); an unmarked line skips
      // nothing, so the next line is tested as a feature line.
      if (b.count > 0) i += std::min<size_t>(static_cast<size_t>(b.count), lines.size() - i - 1);
    }
    out.push_back(b);
  }
  return out;
}

std::vector<std::string> meta_constants(std::string_view text) {
  std::vector<std::string_view> lines = text_lines(text);
  std::vector<std::string> out;
  for (const FeatureBlock& b : feature_blocks(lines)) {
    if (b.kind == FeatureBlock::kEncoded) {
      for (int64_t k = 0; k < b.count; ++k) out.push_back("g" + std::to_string(k));
    } else if (b.kind == FeatureBlock::kUnencoded) {
      // Unlike feature_blocks, which stops quietly at the end of the file, a short unencoded block
      // is refused here.
      if (b.count > 0 && static_cast<size_t>(b.count) > lines.size() - b.line - 1)
        throw Error(ErrorKind::kIndex, "list index out of range");
      for (int64_t k = 1; k <= b.count; ++k) {
        std::string_view v = lines[b.line + static_cast<size_t>(k)];
        // Only one leading tab is removed; any further white space goes on to fact_form.
        if (!v.empty() && v[0] == '\t') v.remove_prefix(1);
        out.push_back(fact_form(v));
      }
    }
  }
  return out;
}

std::string range_key(std::string_view column_name) { return fact_form(predicate_of(column_name)); }

RangeTable feature_ranges(std::string_view text) {
  std::vector<std::string_view> lines = text_lines(text);
  RangeTable table;
  FlatMap<std::string, size_t> index;
  for (const FeatureBlock& b : feature_blocks(lines)) {
    std::string key = range_key(b.name);
    // The key keeps the index of its first block, so a later block of the same key writes into
    // that earlier entry.
    auto [at, added] = index.try_emplace(key, table.size());
    if (added) table.emplace_back(std::move(key), std::vector<std::string>());
    std::vector<std::string>* ranges = &table[at->second].second;
    // Cleared for every block, so the last block of a key decides its list and an unencoded one
    // leaves it empty.
    ranges->clear();
    if (b.kind != FeatureBlock::kEncoded) continue;
    size_t end =
        std::min(lines.size(), b.line + 1 + static_cast<size_t>(std::max<int64_t>(b.count, 0)));
    for (size_t i = b.line + 1; i < end; ++i) {
      std::vector<std::string_view> fields = text::split(text::strip(lines[i]), '\t');
      if (fields.size() < 2) throw Error(ErrorKind::kIndex, "list index out of range");
      std::string_view f = fields[1];
      // The second tab field loses its first and last character; a field shorter than two gives an
      // empty range.
      ranges->emplace_back(f.size() >= 2 ? f.substr(1, f.size() - 2) : std::string_view());
    }
  }
  return table;
}

}  // namespace marvok::tabular
