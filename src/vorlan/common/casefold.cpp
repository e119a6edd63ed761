#include "vorlan/common/casefold.hpp"

#include <locale.h>
#include <wctype.h>

#include "vorlan/common/text.hpp"

namespace vorlan {
namespace {

// The C.UTF-8 character classes carry the Unicode case mappings; the locale
// object is used directly, so nothing changes the process's locale.
locale_t utf8_ctype() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char ch : text)
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  locale_t loc = utf8_ctype();
  if (ascii || !loc || !is_valid_utf8(text)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = next_code_point(text, pos);
    char32_t low = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    append_utf8(out, low);
  }
  return out;
}

}  // namespace vorlan
