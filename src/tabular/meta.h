// Reading the MetaInformationFile: its feature blocks, the ConstantList they
// give and the value ranges of its encoded columns.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marvok::tabular {

// The lines of a text as readlines() gives them, each without its final
// line feed.
std::vector<std::string_view> text_lines(std::string_view text);

// One feature block as read: only a line that begins "Feature Name : " opens
// one, and its item lines are the `count` lines after it (fewer when the
// file ends first).
struct FeatureBlock {
  enum Kind { kEncoded, kUnencoded, kUnmarked } kind = kUnmarked;
  std::string_view name;  // between "Feature Name : " and the last tab, as written
  int64_t count = 0;      // the line's last field as an integer
  size_t line = 0;        // index of the feature line
};

// The feature blocks of a file's lines, in file order; item lines are
// never read as feature lines. Raises ValueError for a count that is not a
// decimal integer.
std::vector<FeatureBlock> feature_blocks(const std::vector<std::string_view>& lines);

// The constants of the MetaInformationFile: "g0" to "g<n-1>" for an
// encoded column of n groups; for an unencoded column each recorded value
// without its leading tab, blanks as "_", lower-cased (the form of its
// facts). Raises IndexError when a block announces more values than follow.
std::vector<std::string> meta_constants(std::string_view text);

// The FeatureRangeTable: predicate name -> the range texts of its groups in
// order ("5--8"); an unencoded column has an empty list. A later block with
// the same key replaces the list but keeps the key's first place.
using RangeTable = std::vector<std::pair<std::string, std::vector<std::string>>>;
RangeTable feature_ranges(std::string_view text);

// The predicate name of a column as its facts bear it, the key of the
// FeatureRangeTable.
std::string range_key(std::string_view column_name);

}  // namespace marvok::tabular
