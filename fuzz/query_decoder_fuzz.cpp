// DecodeQuery against a second decoder written from the rules of form
// decoding: pairs split on "&", an empty pair or one holding ";" skipped, the
// name cut at the first "=", "+" a blank, every "%" followed by two hex
// digits (else the pair is skipped), the first value of a name kept. Every
// name of the input must give the same value, and a name the input lacks
// none.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "router.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(bytes), size);
  QueryValues got = DecodeQuery(query);

  std::map<std::string, std::string> want;  // first value per name
  std::vector<std::string> rawNames;        // every name as written, decodable or not
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    rawNames.emplace_back(name);
    std::optional<std::string> n = Unescape(name), v = Unescape(value);
    if (!n || !v) continue;
    want.emplace(*n, *v);  // keeps the first
  }

  const std::string detail = "query: " + Printable(query);
  for (const auto& [name, value] : want) {
    FUZZ_CHECK(got.Has(name), detail + "\nmissing name: " + Printable(name));
    FUZZ_CHECK(got.Get(name) == value, detail + "\nname: " + Printable(name) + "\nwant: " +
                                           Printable(value) + "\ngot: " + Printable(got.Get(name)));
  }
  // Names that are not in the decoded set: undecodable ones as written, and
  // the parameters the API reads.
  for (std::string name : rawNames) {
    if (!want.count(name)) FUZZ_CHECK(!got.Has(name), detail + "\nextra name: " + Printable(name));
  }
  for (const char* name : {"sensor_id", "limit", "start_date", "end_date", ""}) {
    if (!want.count(name)) {
      FUZZ_CHECK(!got.Has(name), detail + "\nextra name: " + name);
      FUZZ_CHECK(got.Get(name).empty(), detail + "\nvalue for absent name: " + name);
    }
  }
  return 0;
}
