// File: job_document.hpp
// The job document that the nexrender render server receives: which After Effects project and
// composition to render, what goes into which layer, and the encode and copy steps afterwards.
// build_job_document fills it from one JobSpec and the template settings; to_json_text writes it
// exactly as it is posted.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "nexrender/job_spec.hpp"

namespace vestrel::nexrender {

// JSON key "template" (a C++ keyword, hence the field name in NexrenderJob).
struct Template {
  std::string src;
  std::string composition;
  std::string output_module;  // "outputModule"
  std::string output_ext;     // "outputExt"
};

// One post-render step. The encode step has a preset, the copy step an input; the JSON keys are
// module, then preset or input, then output.
struct PostrenderAction {
  std::string_view module;  // a render server module name: static text
  std::optional<std::string> preset;
  std::optional<std::string> input;
  std::string output;
};

struct Actions {
  std::vector<PostrenderAction> postrender;  // always encode, then copy
};

// Layer and property names are those of the After Effects templates, fixed texts of this program,
// so assets refer to them as static text (string literals) instead of copying them into every
// document. Values, expressions and URLs are owned.

// A text (or anchor point) for one layer property: {"type":"data","layerName","property","value"}.
struct ValueAsset {
  std::string_view layer_name;
  std::string_view property;
  std::variant<std::string, std::array<int, 2>> value;  // font sizes are strings too
};

// An After Effects expression on one layer property: {"type":"data",...,"expression"}.
struct ExpressionAsset {
  std::string_view layer_name;
  std::string_view property;
  std::string expression;
};

// A picture or video for one layer: {"src","type","layerName"} and "cache":true only when set.
struct FileAsset {
  enum class Kind { image, video };
  std::string src;
  Kind kind = Kind::image;
  std::string_view layer_name;
  bool cache = false;
};

using Asset = std::variant<ValueAsset, ExpressionAsset, FileAsset>;

struct NexrenderJob {
  Template job_template;  // "template"
  Actions actions;
  std::vector<Asset> assets;
};

// The expression that scales a logo layer so that its longer side is `size` pixels. The size is
// put in as given, neither trimmed nor checked to be a number.
std::string logo_scale_expression(std::string_view size);

// The document for one job. Never fails: a URL the JobSpec lacks leaves its asset out.
NexrenderJob build_job_document(const JobSpec& spec, const Config& config);

// The compact JSON text exactly as it is posted: keys in declared order, no blanks, UTF-8 written
// as is, only '"', '\\' and control characters escaped.
std::string to_json_text(const NexrenderJob& job);

// The same text appended to `out`, so that a caller writing many documents reuses one buffer.
void append_json_text(std::string& out, const NexrenderJob& job);

}  // namespace vestrel::nexrender
