// The bridge's public functions: each makes a request, has it served
// (serve.h) and reads the answers.
#include "prolog/bridge.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "prolog/calls.h"
#include "prolog/library.h"
#include "prolog/serve.h"

namespace marvok::prolog {
namespace {

// What identifies a background: a 128-bit hash of its bytes and their number.
std::string key_of(const std::string& bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx%016llx:%zu", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64), bytes.size());
  return buf;
}

}  // namespace

std::string library_problem() { return library().problem; }

Status start() { return bridge()->status; }

Status consult(const std::string& file) {
  // Prolog keeps its own idea of the working directory, which does not
  // follow chdir() calls made by the host; resolve here instead.
  std::error_code ec;
  std::filesystem::path path = file;
  if (!file.empty() && path.is_relative()) {
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) path = absolute;
  }
  auto job = std::make_shared<Job>();
  job->kind = Kind::kConsult;
  job->file = path.string();
  perform(job);
  return job->status;
}

Status consult_text(const std::string& source_id, const std::string& text) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kConsultText;
  job->file = source_id;
  job->text = text;
  perform(job);
  return job->status;
}

Outcome query_once(const std::string& goal, long inference_limit) {
  return query_each({goal}, inference_limit).front();
}

std::vector<Outcome> query_each(std::vector<std::string> goals, long inference_limit) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kGoals;
  job->goals = std::move(goals);
  job->limit = inference_limit > 0 ? inference_limit : 0;
  perform(job);
  std::vector<Outcome> outcomes;
  outcomes.reserve(job->goals.size());
  size_t error = 0;
  for (size_t i = 0; i < job->goals.size(); ++i) {
    if (job->unavailable) {
      outcomes.push_back({Truth::kError, job->status.message});
    } else if (i >= job->truths.size()) {
      outcomes.push_back({Truth::kError, kBrokenText});
    } else if (job->truths[i] == Truth::kError) {
      outcomes.push_back({Truth::kError, job->errors[error++].second});
    } else {
      outcomes.push_back({job->truths[i], {}});
    }
  }
  return outcomes;
}

Answers evaluate(Program program, std::vector<std::string> goals, long inference_limit) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kEvaluate;
  job->key = key_of(program.background);
  job->theory_lines = std::count(program.theory.begin(), program.theory.end(), '\n');
  job->program = std::move(program);
  job->goals = std::move(goals);
  job->limit = inference_limit > 0 ? inference_limit : 0;
  job->env.take();
  perform(job);
  Answers answers;
  if (job->unavailable) {
    answers.load = job->status;
    return answers;
  }
  answers.load = job->loaded ? job->status : Status{Code::kLoadError, kBrokenText};
  if (!answers.load.ok()) return answers;
  answers.truths = std::move(job->truths);
  auto raised = std::find(answers.truths.begin(), answers.truths.end(), Truth::kError);
  if (raised != answers.truths.end()) {
    answers.truths.erase(raised, answers.truths.end());
    answers.raised = true;
    answers.error = job->errors.empty() ? kBrokenText : job->errors.front().second;
  } else if (answers.truths.size() < job->goals.size()) {
    answers.raised = true;
    answers.error = kBrokenText;
  }
  return answers;
}

}  // namespace marvok::prolog
