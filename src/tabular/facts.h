// Background facts, example lines and the blocks of the MetaInformationFile,
// and the checks that keep every one of them a single well-formed line.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "tabular/groups.h"

namespace marvok::tabular {

// Why `value` cannot be the argument of a fact (a line break, a tab, a
// comma, a parenthesis, a quote, "%", "&", or nothing at all), or nullptr
// when it can.
const char* unsafe_value(std::string_view value);
// Why a name cannot stand in a file line (a line break or a tab), or nullptr.
const char* unsafe_line_text(std::string_view name);
// Why a column name cannot name facts: unsafe_line_text, or its predicate
// name holds what unsafe_value refuses.
const char* unsafe_column_name(std::string_view name);

// The column name with every "(" and ")" removed: the predicate of the
// facts as the encoders give them.
std::string predicate_of(std::string_view column_name);
// A fact's text as the BackgroundKnowledgeFile holds it: every blank
// replaced by "_", then lower-cased.
std::string fact_form(std::string_view text);

// "pred(e_ROW,ARG)." without line end.
void append_fact(std::string& out, std::string_view predicate, size_t row, std::string_view arg);
// "label(e_ROW)." and a line feed.
void append_example(std::string& out, std::string_view label, size_t row);

// The lines of the MetaInformationFile, each with its line feed.
std::string encoded_feature_line(std::string_view column_name, int64_t groups);
std::string group_line(size_t k, std::string_view low, std::string_view high);
std::string unencoded_feature_line(std::string_view column_name, size_t values);
std::string value_line(std::string_view value);
std::string target_block(std::string_view target_column, const std::vector<std::string>& classes,
                         const std::vector<std::string>& files);

// The ExampleFile of class position p.
std::string class_file(size_t p, std::string_view positive, std::string_view negative);

// Turns UTF-8 text into the bytes of the interpreter's default encoding for
// files; empty when that encoding is UTF-8.
using Encoder = std::function<std::string(std::string_view)>;

// The BackgroundKnowledgeFile and the MetaInformationFile of one
// conversion, written beside their targets and put in place together by
// commit(); without commit() both targets stay as they were.
class BackgroundWriter {
 public:
  BackgroundWriter(const std::string& background, const std::string& meta, Encoder encoder);

  // Each column writes its feature block and its facts under `predicate`,
  // the fact form of its predicate name.
  // A numeric column cut into the groups `groups`.
  template <class T>
  void encoded(std::string_view column_name, std::string_view predicate, std::span<const T> rows,
               const Groups<T>& groups);
  // A numeric column written unencoded; `set_order` holds the texts of the
  // interpreter's set of its values, in that set's order.
  template <class T>
  void unencoded(std::string_view column_name, std::string_view predicate, std::span<const T> rows,
                 const std::vector<std::string>& set_order);
  // A column of texts written unencoded: row r carries args[codes[r]], a
  // text in fact form.
  void unencoded_texts(std::string_view column_name, std::string_view predicate,
                       const std::vector<std::string>& args, std::span<const uint32_t> codes,
                       const std::vector<std::string>& set_order);

  // A column whose block and fact arguments (one per row, as written) were
  // made elsewhere (tabular/table.h); each argument is put in fact form.
  void column_lines(std::string_view block, std::string_view predicate,
                    const std::vector<std::string>& args);

  void commit();

 private:
  void put_background(std::string& chunk, bool last);
  void put_meta(std::string_view lines);

  AtomicFile background_, meta_;
  Encoder encoder_;
};

// Writes the ExampleFiles `files` and appends `block` to the MetaInformationFile
// `meta`, each beside its target, and puts them in place only when all are
// written. Row r goes to files[row_file[r]], rows in row order; a file
// that no row names is left empty.
void write_examples(std::string_view label, std::span<const uint32_t> row_file,
                    const std::vector<std::string>& files, const std::string& meta,
                    std::string_view block, const Encoder& encoder);

}  // namespace marvok::tabular
