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

// A 128-bit hash of the bytes and their number.
std::string background_key(std::string_view bytes) {
  // The key is 32 hex digits of the 128-bit hash, a colon and the byte count in decimal; that is
  // at most 54 characters, so the 64-byte buffer holds it.
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx%016llx:%zu", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64), bytes.size());
  return buf;
}

std::string library_problem() { return library().problem; }

Status start() { return bridge()->status; }

Status consult(const std::string& file) {
  // Prolog keeps its own idea of the working directory, which does not
  // follow chdir() calls made by the host; resolve here instead.
  std::error_code ec;
  std::filesystem::path path = file;
  // An empty name, or a path that cannot be made absolute, is passed on unchanged.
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
  // query_each gives one outcome per entry of job->goals, which here is the single goal, so
  // front() has an element.
  return query_each({goal}, inference_limit).front();
}

std::vector<Outcome> query_each(std::vector<std::string> goals, long inference_limit) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kGoals;
  job->goals = std::move(goals);
  // A zero or negative limit is stored as 0, meaning no bound.
  job->limit = inference_limit > 0 ? inference_limit : 0;
  perform(job);
  std::vector<Outcome> outcomes;
  outcomes.reserve(job->goals.size());
  // errors holds messages only for goals whose truth is kError, in order, so a separate index
  // walks it: truths {kTrue,kError,kFalse,kError} take errors[0] and errors[1].
  size_t error = 0;
  for (size_t i = 0; i < job->goals.size(); ++i) {
    // When Prolog is unavailable, every goal gets the start status message.
    if (job->unavailable) {
      outcomes.push_back({Truth::kError, job->status.message});
    } else if (i >= job->truths.size()) {
      outcomes.push_back({Truth::kError, kBrokenText});
    } else if (job->truths[i] == Truth::kError) {
      outcomes.push_back({Truth::kError, job->errors[error++]});
    } else {
      outcomes.push_back({job->truths[i], {}});
    }
  }
  return outcomes;
}

Answers evaluate(Program program, std::vector<std::string> goals, long inference_limit) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kEvaluate;
  // The key is taken before program is moved into the job.
  job->key = background_key(program.background);
  job->theory_lines = std::count(program.theory.begin(), program.theory.end(), '\n');
  job->program = std::move(program);
  job->goals = std::move(goals);
  job->limit = inference_limit > 0 ? inference_limit : 0;
  perform(job);
  Answers answers;
  if (job->unavailable) {
    answers.load = job->status;
    return answers;
  }
  answers.unrestored = std::move(job->unrestored);
  // A job that is not unavailable but did not load is reported as a load error.
  answers.load = job->loaded ? job->status : Status{Code::kLoadError, kBrokenText};
  if (!answers.load.ok()) return answers;
  answers.truths = std::move(job->truths);
  // truths is cut at the first kError, so raised refers to the goal at index truths.size():
  // {kTrue,kFalse,kError,kTrue} becomes {kTrue,kFalse}, and goal 2 raised.
  auto raised = std::find(answers.truths.begin(), answers.truths.end(), Truth::kError);
  if (raised != answers.truths.end()) {
    answers.truths.erase(raised, answers.truths.end());
    answers.raised = true;
    answers.error = job->errors.empty() ? kBrokenText : job->errors.front();
  } else if (answers.truths.size() < job->goals.size()) {
    answers.raised = true;
    answers.error = kBrokenText;
  }
  return answers;
}

Preload& Preload::operator=(Preload&& other) noexcept {
  if (this != &other) {
    // This object's own preload is finished before it takes over the other's job and thread.
    end();
    job_ = std::move(other.job_);
    queuing_ = std::move(other.queuing_);
  }
  return *this;
}

void Preload::end() {
  // Joining first ensures the submit has returned before the job is withdrawn.
  if (queuing_.joinable()) queuing_.join();
  if (job_) withdraw(job_);
  job_.reset();
}

Preload preload(std::string path, std::string_view skip) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::kPreload;
  job->file = std::move(path);
  job->text = std::string(skip);
  Preload ahead;
  ahead.job_ = job;
  try {
    // Prolog may still have to start: the caller goes on meanwhile.
    ahead.queuing_ = std::thread([job] { submit(job); });
  } catch (const std::system_error&) {
    // With job_ reset, end() has nothing to withdraw and queuing_ is not joinable.
    ahead.job_.reset();  // no thread to spare: the evaluation loads it
  }
  return ahead;
}

}  // namespace marvok::prolog
