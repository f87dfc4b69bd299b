// File: job_document.hpp
// The job document that the nexrender render server receives: which After Effects project and
// composition to render, what goes into which layer, and the encode and copy steps afterwards.
// It is written as compact JSON straight from a RenderJob and the template settings, exactly as
// it is posted: keys in a fixed order, no blanks, UTF-8 written as is, only '"', '\\' and control
// characters escaped.
//
// The document of a job:
//   {"template":{"src","composition","outputModule","outputExt"},
//    "actions":{"postrender":[encode to "encoded.mp4", copy to "<folder>/<output name>.<ext>"]},
//    "assets":[...]}
// where the assets are the layer texts ({"type":"data","layerName","property","value"}), the logo
// scale expressions ({"type":"data","layerName","property","expression"}) and the pictures and
// pack video ({"src","type","layerName"}, "cache":true for the channel logo and the pack).
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "core/config.hpp"
#include "nexrender/job_spec.hpp"

namespace vestrel::nexrender {

// Writes the documents of one set of template settings. What every document shares (the
// template and the steps after rendering, apart from the output name) is escaped once, when the
// writer is made; each document is then written in one pass into room reserved for it, with no
// intermediate structure.
class JobDocumentWriter {
 public:
  explicit JobDocumentWriter(const Config& config);

  // Appends the document of `job` to `out`, so that a caller writing many reuses one buffer.
  void append(std::string& out, const RenderJob& job) const;

  std::string text(const RenderJob& job) const {
    std::string out;
    append(out, job);
    return out;
  }

  // The same document as a JSON value (its text, parsed), for callers that compare documents by
  // content rather than by their bytes.
  boost::json::value value(const RenderJob& job) const;

 private:
  std::string single_head_;  // the document up to the output name, for a one-team job
  std::string double_head_;  // the same for a two-team job
  std::string name_tail_;    // from the output name's extension to the first asset
};

// The document's text, for a single job; a caller writing many keeps one JobDocumentWriter.
std::string job_document_text(const RenderJob& job, const Config& config);

// The same document as a JSON value (its text, parsed), for callers that compare documents by
// content rather than by their bytes.
boost::json::value job_document_value(const RenderJob& job, const Config& config);

// The expression that scales a logo layer so that its longer side is `size` pixels. The size is
// put in as given, neither trimmed nor checked to be a number.
std::string logo_scale_expression(std::string_view size);

}  // namespace vestrel::nexrender
