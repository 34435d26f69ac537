// Learned rules rendered with inRange conditions over the value ranges of
// the converted columns.
#pragma once
#include <boost/unordered/unordered_flat_map.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marvok::tabular {

// The group ranges of a column by its predicate name.
class RangeLookup {
 public:
  virtual ~RangeLookup() = default;
  // The ranges of `predicate` in group order; throws KeyError when the
  // predicate names no converted column.
  virtual const std::vector<std::string>& ranges(std::string_view predicate) const = 0;
};

// The FeatureRangeTable read from a MetaInformationFile (meta.h), as a lookup.
class TableRanges : public RangeLookup {
 public:
  explicit TableRanges(const std::vector<std::pair<std::string, std::vector<std::string>>>& table);
  // KeyError, naming the predicate, for one that the table does not hold.
  const std::vector<std::string>& ranges(std::string_view predicate) const override;

 private:
  boost::unordered_flat_map<std::string, const std::vector<std::string>*> index_;
};

// True for "g" followed by one or more decimal digits; `index` gets their value.
bool group_label(std::string_view arg, size_t* index);

// One clause rendered: each GroupLabel argument of a body literal becomes a
// new variable (named by the count of variables met so far, or the next
// name after it that the rule does not use), the literal with the
// variables before it, and an inRange(variable,range) literal; the other arguments of such a
// literal drop out. A literal without a GroupLabel stays as written, in its place (without
// surrounding white space, and without the clause's final "."). A GroupLabel-shaped value of an
// unencoded column (no ranges) is an ordinary constant.
std::string render_rule(std::string_view rule, const RangeLookup& table);

}  // namespace marvok::tabular
