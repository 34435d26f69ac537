/*
 * Builds the text of background facts, example facts and meta-information lines, and writes them
 * through AtomicFile objects whose targets change only on commit. The unsafe_* checks return a
 * reason text or nullptr, so callers can refuse a name or value before it reaches a line. Each
 * BackgroundWriter column method writes one meta block through put_meta, then one fact per row
 * into a chunk. put_background flushes that chunk once it reaches kChunk bytes and again at the
 * end. commit() must follow all columns. write_examples follows the same pattern with one chunk
 * per example file.
 */
#include "tabular/facts.h"

#include <memory>

#include "base/interrupt.h"
#include "base/text.h"
#include "tabular/numbers.h"

namespace marvok::tabular {
namespace {

constexpr size_t kChunk = size_t{1} << 20;

void append_number(std::string& out, double v) { append_float(out, v); }
void append_number(std::string& out, int64_t v) { append_int(out, v); }

}  // namespace

const char* unsafe_line_text(std::string_view s) {
  // The first reason found wins, in the order tab, then line break.
  if (s.find('\t') != std::string_view::npos) return "a tab";
  if (text::has_line_break(s)) return "a line break";
  return nullptr;
}

const char* unsafe_value(std::string_view s) {
  // Empty text is refused first. After that, the first offending character decides, so "a,b("
  // gives "a comma".
  if (s.empty()) return "no text";
  if (const char* why = unsafe_line_text(s)) return why;
  for (char c : s) {
    switch (c) {
      case ',':
        return "a comma";
      case '(':
      case ')':
        return "a parenthesis";
      case '\'':
      case '"':
        return "a quote";
      case '%':
        return "a \"%\"";
      case '&':
        return "an \"&\"";
      default:
        break;
    }
  }
  return nullptr;
}

const char* unsafe_column_name(std::string_view name) {
  if (const char* why = unsafe_line_text(name)) return why;
  // The full name is checked for tabs and line breaks, then its predicate is checked with
  // parentheses removed. For example, "age(years)" is checked as "ageyears", so parentheses are
  // allowed in column names.
  return unsafe_value(predicate_of(name));
}

std::string predicate_of(std::string_view column_name) {
  std::string out;
  out.reserve(column_name.size());
  for (char c : column_name)
    if (c != '(' && c != ')') out += c;
  return out;
}

std::string fact_form(std::string_view t) {
  std::string s(t);
  // Only the ASCII blank ' ' becomes '_'; the result then goes through text::lower. For example,
  // "New York" yields "new_york" when lower-casing maps the capitals.
  for (char& c : s)
    if (c == ' ') c = '_';
  return text::lower(s);
}

void append_fact(std::string& out, std::string_view predicate, size_t row, std::string_view arg) {
  // Example: predicate "age", row 3 and argument "g1" give "age(e_3,g1).".
  out += predicate;
  out += "(e_";
  append_int(out, static_cast<int64_t>(row));
  out += ',';
  out += arg;
  out += ").";
}

void append_example(std::string& out, std::string_view label, size_t row) {
  out += label;
  out += "(e_";
  append_int(out, static_cast<int64_t>(row));
  out += ").\n";
}

std::string encoded_feature_line(std::string_view column_name, int64_t groups) {
  std::string out = "Feature Name : ";
  out += column_name;
  out += "\t (Encoded) - ";
  append_int(out, groups);
  out += '\n';
  return out;
}

std::string group_line(size_t k, std::string_view low, std::string_view high) {
  std::string out = "\tg";
  append_int(out, static_cast<int64_t>(k));
  out += "\t[";
  out += low;
  out += "--";
  out += high;
  out += "]\n";
  return out;
}

std::string unencoded_feature_line(std::string_view column_name, size_t values) {
  std::string out = "Feature Name : ";
  out += column_name;
  out += "\t (Not Encoded) - ";
  append_int(out, static_cast<int64_t>(values));
  out += '\n';
  return out;
}

std::string value_line(std::string_view value) {
  std::string out = "\t";
  out += value;
  out += '\n';
  return out;
}

std::string target_block(std::string_view target_column, const std::vector<std::string>& classes,
                         const std::vector<std::string>& files) {
  std::string out(target_column);
  out += '\n';
  for (size_t p = 0; p < classes.size(); ++p) {
    out += '\t';
    out += classes[p];
    out += '\t';
    out += files[p];
    out += '\n';
  }
  return out;
}

std::string class_file(size_t p, std::string_view positive, std::string_view negative) {
  // Positions 0 and 1 take the given names; position 2 gives "neg_example_2.n".
  if (p == 0) return std::string(positive);
  if (p == 1) return std::string(negative);
  return "neg_example_" + std::to_string(p) + ".n";
}

BackgroundWriter::BackgroundWriter(const std::string& background, const std::string& meta,
                                   Encoder encoder)
    : background_(background), meta_(meta), encoder_(std::move(encoder)) {}

void BackgroundWriter::put_background(std::string& chunk, bool last) {
  // A chunk that is not last stays buffered until it reaches 1 MiB. The last call always writes,
  // even an empty chunk.
  if (!last && chunk.size() < kChunk) return;
  interrupt::poll();  // about once per megabyte written
  // An empty Encoder means the chunk is written unchanged.
  background_.write(encoder_ ? encoder_(chunk) : chunk);
  chunk.clear();
}

void BackgroundWriter::put_meta(std::string_view lines) {
  meta_.write(encoder_ ? encoder_(lines) : std::string(lines));
}

template <class T>
void BackgroundWriter::encoded(std::string_view column_name, std::string_view predicate,
                               std::span<const T> rows, const Groups<T>& groups) {
  // The group count comes from groups.low, and groups.high is read at the same indices.
  std::string block = encoded_feature_line(column_name, static_cast<int64_t>(groups.low.size()));
  for (size_t k = 0; k < groups.low.size(); ++k) {
    std::string low, high;
    append_number(low, groups.low[k]);
    append_number(high, groups.high[k]);
    block += group_line(k, low, high);
  }
  put_meta(block);
  std::vector<std::string> labels(groups.low.size());
  // Labels are built once, so each row only looks one up. group_of must return an index below
  // groups.low.size().
  for (size_t k = 0; k < labels.size(); ++k) labels[k] = "g" + std::to_string(k);
  std::string chunk;
  for (size_t r = 0; r < rows.size(); ++r) {
    append_fact(chunk, predicate, r, labels[groups.group_of(rows[r])]);
    chunk += '\n';
    // Flushing is checked after every row, so a written chunk exceeds kChunk by at most one line.
    put_background(chunk, false);
  }
  put_background(chunk, true);
}

template <class T>
void BackgroundWriter::unencoded(std::string_view column_name, std::string_view predicate,
                                 std::span<const T> rows,
                                 const std::vector<std::string>& set_order) {
  std::string block = unencoded_feature_line(column_name, set_order.size());
  for (const std::string& v : set_order) block += value_line(v);
  put_meta(block);
  std::string chunk, arg;
  for (size_t r = 0; r < rows.size(); ++r) {
    // The argument is cleared each row because append_number appends to it.
    arg.clear();
    append_number(arg, rows[r]);
    append_fact(chunk, predicate, r, arg);  // number texts have no capitals or blanks
    chunk += '\n';
    put_background(chunk, false);
  }
  put_background(chunk, true);
}

template void BackgroundWriter::encoded(std::string_view, std::string_view, std::span<const double>,
                                        const Groups<double>&);
template void BackgroundWriter::encoded(std::string_view, std::string_view,
                                        std::span<const int64_t>, const Groups<int64_t>&);
template void BackgroundWriter::unencoded(std::string_view, std::string_view,
                                          std::span<const double>, const std::vector<std::string>&);
template void BackgroundWriter::unencoded(std::string_view, std::string_view,
                                          std::span<const int64_t>,
                                          const std::vector<std::string>&);

void BackgroundWriter::unencoded_texts(std::string_view column_name, std::string_view predicate,
                                       const std::vector<std::string>& args,
                                       std::span<const uint32_t> codes,
                                       const std::vector<std::string>& set_order) {
  std::string block = unencoded_feature_line(column_name, set_order.size());
  for (const std::string& v : set_order) block += value_line(v);
  put_meta(block);
  std::string chunk;
  for (size_t r = 0; r < codes.size(); ++r) {
    // Each codes[r] must index args; one fact is written per code.
    append_fact(chunk, predicate, r, args[codes[r]]);
    chunk += '\n';
    put_background(chunk, false);
  }
  put_background(chunk, true);
}

void BackgroundWriter::column_lines(std::string_view block, std::string_view predicate,
                                    const std::vector<std::string>& args) {
  put_meta(block);
  std::string chunk;
  for (size_t r = 0; r < args.size(); ++r) {
    // Arguments are put in fact form here, whereas unencoded_texts expects args already in fact
    // form.
    append_fact(chunk, predicate, r, fact_form(args[r]));
    chunk += '\n';
    put_background(chunk, false);
  }
  put_background(chunk, true);
}

void BackgroundWriter::commit() {
  background_.commit();
  meta_.commit();
}

void write_examples(std::string_view label, std::span<const uint32_t> row_file,
                    const std::vector<std::string>& files, const std::string& meta,
                    std::string_view block, const Encoder& encoder) {
  // Each AtomicFile is held through unique_ptr, so growing the vector moves only pointers.
  std::vector<std::unique_ptr<AtomicFile>> outs;
  for (const std::string& f : files) outs.push_back(std::make_unique<AtomicFile>(f));
  // The meta file is opened with a second argument of true, and block is written to it only after
  // every example chunk.
  AtomicFile meta_out(meta, true);
  std::vector<std::string> chunks(files.size());
  auto put = [&](size_t slot, bool last) {
    std::string& chunk = chunks[slot];
    if (!last && chunk.size() < kChunk) return;
    interrupt::poll();
    outs[slot]->write(encoder ? encoder(chunk) : chunk);
    chunk.clear();
  };
  for (size_t r = 0; r < row_file.size(); ++r) {
    // row_file[r] must be below files.size(), because chunks and outs are indexed without a check.
    append_example(chunks[row_file[r]], label, r);
    put(row_file[r], false);
  }
  // The final flush writes every slot, so a file that no row names is written empty.
  for (size_t slot = 0; slot < files.size(); ++slot) put(slot, true);
  meta_out.write(encoder ? encoder(block) : std::string(block));
  // If anything throws before these commits, no target is replaced.
  for (auto& out : outs) out->commit();
  meta_out.commit();
}

}  // namespace marvok::tabular
