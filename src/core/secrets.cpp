#include "core/secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/json_text.hpp"

namespace vestrel::secrets {

namespace {

constexpr std::size_t kSlots = static_cast<std::size_t>(Slot::WebPassword) + 1;

// Finds any of many forms in one pass over a text (Wu and Manber's multi-pattern search, on
// blocks of two bytes): the window slides by the table's shift, and only where the last block of
// the forms' common length ends does it compare. A log record thus costs a few table lookups
// however many forms there are, instead of one search each.
class Matcher {
 public:
  // `forms`: longest first, no repeats, none shorter than two bytes.
  explicit Matcher(std::vector<std::string> forms) : forms_(std::move(forms)) {
    if (forms_.empty()) return;
    window_ = std::min<std::size_t>(forms_.back().size(), kMostWindow);
    shift_.fill(static_cast<std::uint8_t>(window_ - 1));
    buckets_.resize(kTable);
    for (std::size_t f = 0; f < forms_.size(); ++f) {
      const auto& form = forms_[f];
      for (std::size_t j = 1; j < window_; ++j) {
        auto& shift = shift_[hash(form[j - 1], form[j])];
        shift = std::min(shift, static_cast<std::uint8_t>(window_ - 1 - j));
      }
      buckets_[hash(form[window_ - 2], form[window_ - 1])].push_back(f);
    }
  }

  const std::vector<std::string>& forms() const { return forms_; }

  // The first form at or after `from`, the longest where several start at one place: its start
  // and length; npos when there is none.
  std::pair<std::size_t, std::size_t> find(std::string_view text, std::size_t from) const {
    if (forms_.empty()) return {std::string_view::npos, 0};
    for (std::size_t end = from + window_ - 1; end < text.size();) {
      const auto h = hash(text[end - 1], text[end]);
      if (const auto shift = shift_[h]; shift != 0) {
        end += shift;
        continue;
      }
      const std::size_t start = end + 1 - window_;
      for (const auto f : buckets_[h]) {
        if (text.substr(start).starts_with(forms_[f])) return {start, forms_[f].size()};
      }
      ++end;
    }
    return {std::string_view::npos, 0};
  }

 private:
  static constexpr std::size_t kTable = 4096;
  static constexpr std::size_t kMostWindow = 64;
  static std::size_t hash(char a, char b) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(a)) << 4) ^ static_cast<unsigned char>(b);
  }

  std::vector<std::string> forms_;
  std::size_t window_ = 0;
  std::array<std::uint8_t, kTable> shift_{};
  std::vector<std::vector<std::size_t>> buckets_;  // by hash: the forms whose window ends there
};

// What the masks read: the values by slot, and a matcher of all their forms.
struct Snapshot {
  std::array<std::string, kSlots> values;
  Matcher matcher{{}};
};

// Writers replace the snapshot under the mutex and bump the version; a reader keeps the snapshot
// it last took, per thread, and takes the mutex only when the version moved. A record that is
// logged thus costs one atomic load to find that nothing changed. Never destroyed: threads that
// outlive main's return may still log.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<const Snapshot> current;  // guarded by mutex; null while nothing is remembered
  std::atomic<std::uint64_t> version{0};
};

Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

const Snapshot* snapshot() {
  struct Cache {
    std::uint64_t version = 0;
    std::shared_ptr<const Snapshot> snapshot;
  };
  thread_local Cache cache;
  auto& r = registry();
  if (r.version.load(std::memory_order_acquire) != cache.version) {
    std::lock_guard lock(r.mutex);
    cache.snapshot = r.current;
    cache.version = r.version.load(std::memory_order_relaxed);
  }
  return cache.snapshot.get();
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(std::string_view value, bool upper, bool plus_for_space) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

// What may stand in a URL's authority (user info, host, port), and the bytes of a raw non-ASCII
// password typed into one. Anything else (a slash, a quote, a blank) ends it.
bool in_authority(unsigned char c) {
  if (is_unreserved(c) || c >= 0x80) return true;
  switch (c) {
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

// The user info of the URL whose "://" is at `scheme_end`, as [begin, end) in `text`; empty when
// it has none. The last "@" of the authority ends it, as browsers read a password with an "@".
std::pair<std::size_t, std::size_t> user_info_at(std::string_view text, std::size_t scheme_end) {
  const std::size_t begin = scheme_end + 3;
  std::size_t end = begin;
  std::size_t at = std::string_view::npos;
  while (end < text.size() && in_authority(static_cast<unsigned char>(text[end]))) {
    if (text[end] == '@') at = end;
    ++end;
  }
  if (at == std::string_view::npos) return {begin, begin};
  return {begin, at};
}

bool has_user_info(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return false;
  for (auto p = text.find("://"); p != std::string_view::npos; p = text.find("://", p + 3)) {
    const auto [begin, end] = user_info_at(text, p);
    if (end > begin && text.substr(begin, end - begin) != kMask) return true;
  }
  return false;
}

void hide_user_info(std::string& text) {
  if (text.find('@') == std::string::npos) return;
  for (auto p = text.find("://"); p != std::string::npos; p = text.find("://", p + 3)) {
    const auto [begin, end] = user_info_at(text, p);
    if (end > begin) text.replace(begin, end - begin, kMask);
  }
}

// `text` with every form the matcher finds masked, left to right.
std::string mask_forms(std::string_view text, const Matcher& matcher) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (auto found = matcher.find(text, 0); found.first != std::string_view::npos;
       found = matcher.find(text, done)) {
    out.append(text.substr(done, found.first - done));
    out.append(kMask);
    done = found.first + found.second;
  }
  out.append(text.substr(done));
  return out;
}

// The same for a value too short for the matcher's blocks: one search for it.
std::string mask_one(std::string_view text, std::string_view value) {
  std::string out;
  std::size_t done = 0;
  for (auto at = text.find(value); at != std::string_view::npos; at = text.find(value, done)) {
    out.append(text.substr(done, at - done));
    out.append(kMask);
    done = at + value.size();
  }
  out.append(text.substr(done));
  return out;
}

void sort_forms(std::vector<std::string>& forms) {
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
}

std::string masked_with(std::string_view text, const Matcher* matcher) {
  std::string out = matcher != nullptr ? mask_forms(text, *matcher) : std::string(text);
  hide_user_info(out);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> forms_of(std::string_view value) {
  std::vector<std::string> forms;
  const auto add = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  add(std::string(value));
  std::string json;
  append_json_string(json, value);
  json = json.substr(1, json.size() - 2);
  if (json.find('/') != std::string::npos) {
    // Some servers escape the solidus too.
    std::string solidus;
    for (const char c : json) solidus += c == '/' ? std::string_view("\\/") : std::string_view(&c, 1);
    add(std::move(solidus));
  }
  add(std::move(json));
  for (const bool upper : {true, false}) {
    for (const bool plus : {false, true}) add(percent_encoded(value, upper, plus));
  }
  return forms;
}

void remember(Slot slot, std::string_view value) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto next = std::make_shared<Snapshot>();
  if (r.current) next->values = r.current->values;
  auto& held = next->values[static_cast<std::size_t>(slot)];
  const std::string_view kept = value.size() < kShortest ? std::string_view() : value;
  if (held == kept) return;
  held.assign(kept);
  std::vector<std::string> forms;
  for (const auto& v : next->values) {
    if (v.empty()) continue;
    auto more = forms_of(v);
    forms.insert(forms.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  sort_forms(forms);
  next->matcher = Matcher(std::move(forms));
  if (next->matcher.forms().empty()) {
    r.current.reset();
  } else {
    r.current = std::move(next);
  }
  r.version.fetch_add(1, std::memory_order_release);
}

void remember_url_password(Slot slot, std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string password;
  if (scheme_end != std::string_view::npos) {
    const auto [begin, end] = user_info_at(url, scheme_end);
    const auto info = url.substr(begin, end - begin);
    if (const auto colon = info.find(':'); colon != std::string_view::npos) {
      password = percent_decoded(info.substr(colon + 1));
    }
  }
  remember(slot, password);
}

void forget_all() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.current.reset();
  r.version.fetch_add(1, std::memory_order_release);
}

bool needs_mask(std::string_view text) {
  const Snapshot* s = snapshot();
  return (s != nullptr && s->matcher.find(text, 0).first != std::string_view::npos) || has_user_info(text);
}

std::string mask(std::string_view text) {
  const Snapshot* s = snapshot();
  return masked_with(text, s != nullptr ? &s->matcher : nullptr);
}

std::string mask(std::string_view text, std::string_view also) {
  if (also.empty()) return mask(text);
  const Snapshot* s = snapshot();
  if (also.size() < 2) return masked_with(mask_one(text, also), s != nullptr ? &s->matcher : nullptr);
  auto forms = forms_of(also);
  if (s != nullptr) forms.insert(forms.end(), s->matcher.forms().begin(), s->matcher.forms().end());
  sort_forms(forms);
  const Matcher matcher(std::move(forms));
  return masked_with(text, &matcher);
}

}  // namespace vestrel::secrets
