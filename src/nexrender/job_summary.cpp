/*
 * Turns one render job record into the summary a dashboard shows. A record is first gathered into
 * a JobRecord, either by summarize_job from a JSON value or by another reader filling the same
 * struct, and summarize then applies the display rules to it in one place. Records and summaries
 * may be reused for one job after another, so each optional field is either written or cleared.
 * The text helpers at the end flatten the several shapes of an error, cut long ones and bound the
 * progress number.
 */
#include "nexrender/job_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "nexrender/attempts.hpp"
#include "nexrender/detail/json_members.hpp"
#include "nexrender/job_states.hpp"
#include "nexrender/output_name.hpp"

namespace vestrel {

namespace json = boost::json;
using nexrender::detail::string_member;

namespace {

constexpr std::string_view kCopyModule = "@nexrender/action-copy";
// Between the texts of an error array, as the newest workers join them themselves.
constexpr std::string_view kErrorSeparator = "\n\n";

// Appends `part` to `text` after `separator`, unless `part` is empty (no separator before the first).
void append_part(std::string& text, std::string_view part, std::string_view separator) {
  if (part.empty()) return;
  // The separator depends on what is already in the text and not on the part's position, so the
  // parts "", "a", "", "b" give a and b with one separator between them.
  if (!text.empty()) text.append(separator);
  text.append(part);
}

// `text` into `field` when `set` (reusing the buffer it has), else nothing there.
void assign_if(std::optional<std::string>& field, bool set, std::string_view text) {
  if (!set) {
    field.reset();
  } else if (field) {
    field->assign(text);
  } else {
    field.emplace(text);
  }
}

void assign_if(std::optional<std::string>& field, const RecordText& text) {
  // An unset RecordText still holds its previous text, so the flag must decide and the text passed
  // beside it is ignored when unset.
  assign_if(field, static_cast<bool>(text), *text);
}

}  // namespace

// Keeps the first output of a copy step and the first output of any step, so steps must come in
// record order. An output a.mov from another module followed by a copy to b.mp4 makes output_path
// choose b.mp4.
void JobRecord::add_step_output(std::string_view module, std::string_view output) {
  if (!copy_output_ && module == kCopyModule) copy_output_.assign(output);
  if (!any_output_) any_output_.assign(output);
}

const std::string* JobRecord::output_path() const {
  if (copy_output_) return &*copy_output_;
  if (any_output_) return &*any_output_;
  return nullptr;
}

void JobRecord::reset_outputs() {
  copy_output_.reset();
  any_output_.reset();
}

void JobRecord::reset() {
  for (RecordText* text : {&uid, &state, &created_at, &updated_at, &started_at, &finished_at, &executor}) {
    text->reset();
  }
  render_progress.reset();
  error.clear();
  // Must go back to 0: summarize takes the larger of this and the text's length, so a leftover
  // value would report the previous record's size.
  error_size = 0;
  attempts.reset();
  attempt_errors.clear();
  reset_outputs();
}

bool summarize(const JobRecord& record, JobSummary& summary) {
  // Checked before anything is written, which is what leaves the summary untouched on false.
  if (!record.uid || !record.state) return false;
  summary.uid.assign(*record.uid);
  if (const auto* output = record.output_path()) {
    summary.outfile_name.assign(final_path_component(*output));
  } else {
    summary.outfile_name.assign("job_").append(summary.uid);
  }
  summary.state.assign(*record.state);
  assign_if(summary.created_at, record.created_at);
  assign_if(summary.updated_at, record.updated_at);
  assign_if(summary.started_at, record.started_at);
  assign_if(summary.finished_at, record.finished_at);
  summary.progress.reset();
  if (record.render_progress && nexrender::is_active_state(summary.state)) {
    summary.progress = progress_percent(*record.render_progress);
  }
  if (nexrender::is_failed_state(summary.state) && !record.error.empty()) {
    // A reader that kept the whole error leaves error_size at 0, and the text's own length then
    // wins; one that kept only the start has recorded the larger size.
    summary.error = shown_error(record.error, std::max(record.error_size, record.error.size()));
  } else {
    summary.error.reset();
  }
  assign_if(summary.worker, record.executor && !(*record.executor).empty(), *record.executor);
  summary.attempts = record.attempts ? nexrender::attempt_count(*record.attempts) : 1;
  summary.attempt_errors.assign(record.attempt_errors.begin(), record.attempt_errors.end());
  return true;
}

std::optional<JobSummary> summarize_job(const json::value& job) {
  if (!job.is_object()) return std::nullopt;
  const auto& object = job.get_object();
  JobRecord record;
  const auto text = [&object](RecordText& field, std::string_view key) {
    if (const auto* member = string_member(object, key)) field.assign(*member);
  };
  text(record.uid, "uid");
  text(record.state, "state");
  text(record.created_at, "createdAt");
  text(record.updated_at, "updatedAt");
  text(record.started_at, "startedAt");
  text(record.finished_at, "finishedAt");
  text(record.executor, "executor");
  if (const auto* progress = object.if_contains("renderProgress");
      progress != nullptr && progress->is_number()) {
    // The kind is checked first because to_number throws for a value that is not a number.
    record.render_progress = progress->to_number<double>();
  }
  if (const auto* error = object.if_contains("error")) record.error = job_error_text(*error);
  const auto ours = nexrender::attempts_of(job);
  record.attempts = ours.count;
  // Cut here, since summarize copies these texts as they are, unlike the main error, which it cuts
  // itself.
  for (const auto& error : ours.errors) record.attempt_errors.push_back(shown_error(error, error.size()));
  if (const auto* actions = object.if_contains("actions"); actions != nullptr && actions->is_object()) {
    if (const auto* steps = actions->get_object().if_contains("postrender");
        steps != nullptr && steps->is_array()) {
      for (const auto& step : steps->get_array()) {
        if (!step.is_object()) continue;
        const auto* output = string_member(step.get_object(), "output");
        // Skipped before it reaches add_step_output, so a step without an output path cannot take
        // the place of the first one.
        if (output == nullptr) continue;
        const auto* module = string_member(step.get_object(), "module");
        // A step without a module name passes an empty one, so its output can only serve as the
        // fallback.
        record.add_step_output(module != nullptr ? std::string_view(*module) : std::string_view(), *output);
      }
    }
  }
  JobSummary summary;
  if (!summarize(record, summary)) return std::nullopt;
  return summary;
}

std::string shown_error(std::string_view text, std::size_t whole) {
  if (whole <= kShownErrorSize && text.size() <= kShownErrorSize) return std::string(text);
  // If a three-byte character starts at byte 65535, byte 65536 is a continuation byte, so the cut
  // steps back to 65535 and drops the character whole. When the text is only a short start of a
  // longer one, the cut is its length and nothing past the end is read.
  std::size_t cut = std::min(kShownErrorSize, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  constexpr double kMiB = 1024.0 * 1024.0;
  const auto size = static_cast<double>(whole);
  // The unit follows the exact byte count before rounding: 1048576 bytes show as 1.0 MiB, one byte
  // fewer as 1024.0 KiB.
  const std::string all = whole >= std::size_t{1024} * 1024 ? fmt::format("{:.1f} MiB", size / kMiB)
                                                            : fmt::format("{:.1f} KiB", size / 1024.0);
  return fmt::format("{}\u2026 ({} in all)", text.substr(0, cut), all);
}

void append_error_text(std::string& error, std::string_view text) {
  append_part(error, text, kErrorSeparator);
}

std::string error_object_text(const ErrorObjectTexts& texts) {
  if (!texts.message.empty()) return std::string(texts.message);
  std::string text;
  append_part(text, texts.code, " ");
  append_part(text, texts.syscall, " ");
  // The hostname stands in only for an empty path: code ENOTFOUND, syscall getaddrinfo and
  // hostname nas give "ENOTFOUND getaddrinfo nas".
  append_part(text, texts.path.empty() ? texts.hostname : texts.path, " ");
  return text;
}

std::string job_error_text(const json::value& error) {
  if (const auto* text = error.if_string()) return std::string(*text);
  std::string out;
  if (const auto* texts = error.if_array()) {
    for (const auto& element : *texts) {
      // Elements that are not strings are passed over, so an array holding none gives an empty
      // text, which summarize treats as no error.
      if (const auto* part = element.if_string()) append_error_text(out, *part);
    }
  } else if (const auto* object = error.if_object()) {
    const auto text = [object](std::string_view key) {
      const auto* member = string_member(*object, key);
      return member != nullptr ? std::string_view(*member) : std::string_view();
    };
    out = error_object_text({text("message"), text("code"), text("syscall"), text("path"), text("hostname")});
  }
  return out;
}

int progress_percent(double render_progress) {
  if (!(render_progress > 0)) return 0;  // NaN too
  if (render_progress >= 100) return 100;
  // Only values above 0 and below 100 get here, so the conversion to int cannot overflow; infinity
  // has already become 100.
  return static_cast<int>(std::floor(render_progress));
}

}  // namespace vestrel
