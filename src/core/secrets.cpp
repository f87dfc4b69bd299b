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

// What the masks read: the values by slot and all their forms, longest first, so that where two
// forms start at one place the longer one (the whole of an encoded value) is masked.
struct Snapshot {
  std::array<std::string, kSlots> values;
  std::vector<std::string> forms;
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

bool holds_any(std::string_view text, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::string& form) { return text.find(form) != std::string_view::npos; });
}

// `text` with every occurrence of `forms` (longest first) masked, left to right.
std::string mask_forms(std::string_view text, const std::vector<std::string>& forms) {
  std::vector<std::size_t> next(forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) next[i] = text.find(forms[i]);
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  while (true) {
    std::size_t pick = forms.size();
    for (std::size_t i = 0; i < forms.size(); ++i) {
      if (next[i] != std::string_view::npos && (pick == forms.size() || next[i] < next[pick])) pick = i;
    }
    if (pick == forms.size()) break;
    out.append(text.substr(done, next[pick] - done));
    out.append(kMask);
    done = next[pick] + forms[pick].size();
    for (std::size_t i = 0; i < forms.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < done) next[i] = text.find(forms[i], done);
    }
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

std::string masked_with(std::string_view text, const std::vector<std::string>* forms) {
  std::string out = forms != nullptr && holds_any(text, *forms) ? mask_forms(text, *forms) : std::string(text);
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
  for (const auto& v : next->values) {
    if (v.empty()) continue;
    auto forms = forms_of(v);
    next->forms.insert(next->forms.end(), std::make_move_iterator(forms.begin()),
                       std::make_move_iterator(forms.end()));
  }
  sort_forms(next->forms);
  if (next->forms.empty()) {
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
  return (s != nullptr && holds_any(text, s->forms)) || has_user_info(text);
}

std::string mask(std::string_view text) {
  const Snapshot* s = snapshot();
  return masked_with(text, s != nullptr ? &s->forms : nullptr);
}

std::string mask(std::string_view text, std::string_view also) {
  if (also.empty()) return mask(text);
  auto forms = forms_of(also);
  if (const Snapshot* s = snapshot()) forms.insert(forms.end(), s->forms.begin(), s->forms.end());
  sort_forms(forms);
  return masked_with(text, &forms);
}

}  // namespace vestrel::secrets
