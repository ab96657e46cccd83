// Field values of the current record by field number, and field layouts.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/digits.h"
#include "common/numbers.h"
#include "common/record_view.h"
#include "common/short_copy.h"
#include "common/text.h"
#include "dbf/family.h"
#include "dbf/table.h"

namespace talvoro {

Code CheckField(const DbfTable* t, uint32_t field, const FieldDescriptor** desc) {
  if (field == 0 || field > t->field_count) return TV_ERANGE;
  *desc = &t->fields[field - 1];
  return TV_OK;
}

namespace {

const char* Bytes(const DbfTable* t, const FieldDescriptor& desc) {
  return t->record.data() + desc.offset;
}
char* Bytes(DbfTable* t, const FieldDescriptor& desc) { return t->record.data() + desc.offset; }

// The field number and type checks shared by every operation here (the
// handle is checked by the export).
// Inlined, so that each caller's type list folds into its code.
[[gnu::always_inline]] inline Code Check(const DbfTable* t, uint32_t field, const char* types,
                                         const FieldDescriptor** desc) {
  if (Code c = CheckField(t, field, desc)) return c;
  if (types != nullptr) {
    const char type = (*desc)->type;
    if (type != types[0] && (types[1] == '\0' || type != types[1])) {
      // F fields count as N ones on handles opened for them.
      const bool takes_numbers = types[0] == 'N' || types[1] == 'N';
      if (!takes_numbers || !IsNumericType(t, type)) return TV_ETYPE;
    }
  }
  return TV_OK;
}

// The date text is eight characters; a field of another width keeps as many
// of them as fit, with blanks after them when it is wider.
constexpr size_t kDateWidth = 8;

// The common case of a put, ahead of the checks that say what is wrong:
// the field when its number is in range and its type is `type`.
[[gnu::always_inline]] inline const FieldDescriptor* FieldOfType(const DbfTable* t, uint32_t field, char type) {
  if (field - 1u >= t->field_count) return nullptr;
  const FieldDescriptor* desc = &t->fields[field - 1];
  return desc->type == type ? desc : nullptr;
}

// After a put: the field's null flag cleared, in tables that have them.
void ClearNull(DbfTable* t, const FieldDescriptor& desc);

// The eight digits of a date whose year is at most 9999 and whose month
// and day are at most 99.
inline void WriteDateDigits(const DbfDate& date, char* p) { digits::DateDigits(p, date.year, date.month, date.day); }

}  // namespace

void GetCharacter(const DbfTable* t, const FieldDescriptor& desc, char* out) {
  // The text, its trailing blanks cleared to terminators.
  const char* p = Bytes(t, desc);
  const size_t n = record_view::Trimmed(p, desc.length);
  CopyFew(out, p, n);
  ZerosFew(out + n, size_t(desc.length) - n + 1);
}

double NumberFromBytes(const char* p, uint32_t n) {
  double v = 0.0;
  // A plainly written number is read at once; any other text as " %lf" reads it.
  if (record_view::PlainNumber(p, n, &v)) return v;
  (void)ParseNumber(p, n, &v);
  return v;
}

DbfDate DateFromBytes(const char* p, uint32_t n) {
  // Eight digits, read at once.
  DbfDate date;
  if (n >= kDateWidth && record_view::EightDigitDate(p, &date.year, &date.month, &date.day)) return date;
  DbfDate d{1900, 1, 1};
  ParseDate(p, std::min<size_t>(n, kDateWidth), &d);
  return d;
}

double GetNumeric(const DbfTable* t, const FieldDescriptor& desc) {
  const char* p = Bytes(t, desc);
  // A number laid out as the field's decimals say, read eight bytes at a
  // time (which needs the eight bytes before its whole part's end in the
  // record); zero is left to the general reader, which keeps the sign of "-0".
  record_view::NumberLanes lanes;
  int64_t m;
  if (record_view::LanesOf(desc.length, desc.decimals, &lanes) && int64_t(desc.offset) + lanes.point >= 8 &&
      record_view::NumberInLanes(p, lanes, &m) && m != 0) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    return double(m) / kPow10[desc.decimals];
  }
  return NumberFromBytes(p, desc.length);
}

DbfDate GetDate(const DbfTable* t, const FieldDescriptor& desc) { return DateFromBytes(Bytes(t, desc), desc.length); }

int32_t GetLogical(const DbfTable* t, const FieldDescriptor& desc) {
  if (desc.length == 0) return 0;
  switch (Bytes(t, desc)[0]) {
    case ' ':
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      return 0;
    default:
      return 1;
  }
}

Code PutNumeric(DbfTable* t, const FieldDescriptor& desc, double value) {
  switch (PutNumericField(value, desc.decimals, Bytes(t, desc), desc.length)) {
    case 1:
      return TV_OK;
    case 0:
      return TV_ETOOLONG;
    default:
      break;
  }
  char quick[48];
  if (const size_t n = FormatNumericField(value, desc.decimals, quick); n != 0) {
    if (n > desc.length) return TV_ETOOLONG;
    char* p = Bytes(t, desc);
    std::memset(p, ' ', desc.length - n);
    std::memcpy(p + desc.length - n, quick, n);
    return TV_OK;
  }
  std::string text;
  bool ok = desc.decimals > 0 ? FormatDecimalField(value, desc.length, desc.decimals, &text)
                            : FormatIntegerField(value, desc.length, &text);
  if (!ok || text.size() > desc.length) return TV_ETOOLONG;
  std::memcpy(Bytes(t, desc), text.data(), desc.length);
  return TV_OK;
}

namespace {

// The field number and type checks, then the place check (TV_ENOTFOUND for a null
// place), then `op` on the field's descriptor.
template <typename Place, typename Op>
[[gnu::always_inline]] inline Code OnField(DbfTable* t, uint32_t field, const char* types, Place* place, Op&& op) {
  const FieldDescriptor* desc;
  if (Code c = Check(t, field, types, &desc)) return c;
  if (place == nullptr) return TV_ENOTFOUND;
  return op(*desc);
}

// Each operation by number, after the handle check; the exports by number
// and by name call these.
// The getters of the other families' types, reached when the dBASE III
// getter found the type not its own: the common path pays nothing for them.
template <typename Place, typename Op>
Code OnFamilyField(DbfTable* t, uint32_t field, Code code, Place* place, Op&& op) {
  if (code != TV_ETYPE || !IsOtherFamily(t)) return code;
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  if (place == nullptr) return TV_ENOTFOUND;
  return op(*desc) ? TV_OK : TV_ETYPE;
}

// Every other case of the getter, with the checks that say what is wrong.
[[gnu::noinline]] Code FieldGetCharacterGeneral(DbfTable* t, uint32_t field, char* text) {
  Code c = OnField(t, field, "C", text, [&](const FieldDescriptor& desc) {
    GetCharacter(t, desc, text);
    return TV_OK;
  });
  return OnFamilyField(t, field, c, text, [&](const FieldDescriptor& desc) {
    if (desc.type != 'V') return false;
    // A varchar's bytes as it holds them, trailing blanks included.
    const uint32_t n = HeldLength(t, desc);
    std::memcpy(text, Bytes(t, desc), n);
    std::memset(text + n, '\0', size_t(desc.length) - n + 1);
    return true;
  });
}

Code FieldGetCharacter(DbfTable* t, uint32_t field, char* text) {
  if (const FieldDescriptor* desc = FieldOfType(t, field, 'C'); desc != nullptr && text != nullptr) {
    GetCharacter(t, *desc, text);
    return TV_OK;
  }
  return FieldGetCharacterGeneral(t, field, text);
}

// A put of the other families' types, reached when the dBASE III put found
// the type not its own; then, after any put that succeeded, the field's null
// flag is cleared.
Code NullCleared(DbfTable* t, uint32_t field, Code code) {
  if (code == TV_OK && t->null_flags_length != 0) SetNull(t, t->fields[field - 1], false);
  return code;
}

template <typename Place, typename Op>
Code OnFamilyPut(DbfTable* t, uint32_t field, Code code, Place* place, Op&& op) {
  if (code == TV_ETYPE && IsOtherFamily(t)) {
    const FieldDescriptor* desc;
    if (Code c = CheckField(t, field, &desc)) return c;
    if (place == nullptr) return TV_ENOTFOUND;
    code = op(*desc);
  }
  return NullCleared(t, field, code);
}

// A text into a C field, blanks after it.
Code PutText(DbfTable* t, const FieldDescriptor& desc, const char* text) {
  const size_t n = ::strnlen(text, size_t(desc.length) + 1);
  if (n > desc.length) return TV_ETOOLONG;
  char* p = Bytes(t, desc);
  CopyFew(p, text, n);
  BlanksFew(p + n, desc.length - n);
  return TV_OK;
}

void ClearNull(DbfTable* t, const FieldDescriptor& desc) {
  if (t->null_flags_length != 0) SetNull(t, desc, false);
}

// Every other case of the put, with the checks that say what is wrong.
[[gnu::noinline]] Code FieldPutCharacterGeneral(DbfTable* t, uint32_t field, const char* text) {
  Code c = OnField(t, field, "C", text, [&](const FieldDescriptor& desc) { return PutText(t, desc, text); });
  return OnFamilyPut(t, field, c, text, [&](const FieldDescriptor& desc) -> Code {
    if (desc.type != 'V') return TV_ETYPE;
    const size_t n = ::strnlen(text, size_t(desc.length) + 1);
    return PutFamilyBytes(t, desc, text, uint32_t(n));
  });
}

Code FieldPutCharacter(DbfTable* t, uint32_t field, const char* text) {
  if (const FieldDescriptor* desc = FieldOfType(t, field, 'C'); desc != nullptr && text != nullptr) {
    const Code c = PutText(t, *desc, text);
    if (c == TV_OK) ClearNull(t, *desc);
    return c;
  }
  return FieldPutCharacterGeneral(t, field, text);
}

// Every other case of the getter, with the checks that say what is wrong.
[[gnu::noinline]] Code FieldGetNumericGeneral(DbfTable* t, uint32_t field, double* value) {
  Code c = OnField(t, field, "N", value, [&](const FieldDescriptor& desc) {
    *value = GetNumeric(t, desc);
    return TV_OK;
  });
  return OnFamilyField(t, field, c, value, [&](const FieldDescriptor& desc) { return ReadDouble(t, desc, value); });
}

Code FieldGetNumeric(DbfTable* t, uint32_t field, double* value) {
  if (const FieldDescriptor* desc = FieldOfType(t, field, 'N'); desc != nullptr && value != nullptr) {
    *value = GetNumeric(t, *desc);
    return TV_OK;
  }
  return FieldGetNumericGeneral(t, field, value);
}

// Every other case of the put, with the checks that say what is wrong.
[[gnu::noinline]] Code FieldPutNumericGeneral(DbfTable* t, uint32_t field, const double* value) {
  Code c = OnField(t, field, "NM", value, [&](const FieldDescriptor& desc) -> Code {
    if (desc.type == 'M' && desc.length == 4 && IsOtherFamily(t)) {
      // A Visual FoxPro memo field's block number is a 32-bit integer.
      const double b = std::trunc(*value);
      if (!(b >= 0 && b <= 2147483647.0)) return TV_ETOOLONG;
      Store32(reinterpret_cast<uint8_t*>(Bytes(t, desc)), uint32_t(b));
      return TV_OK;
    }
    return Guard([&] { return PutNumeric(t, desc, *value); });
  });
  return OnFamilyPut(t, field, c, value, [&](const FieldDescriptor& desc) { return PutFamilyNumber(t, desc, *value); });
}

Code FieldPutNumeric(DbfTable* t, uint32_t field, const double* value) {
  if (const FieldDescriptor* desc = FieldOfType(t, field, 'N'); desc != nullptr && value != nullptr) {
    const int put = PutNumericField(*value, desc->decimals, Bytes(t, *desc), desc->length);
    if (put >= 0) {
      if (put == 0) return TV_ETOOLONG;
      ClearNull(t, *desc);
      return TV_OK;
    }
  }
  return FieldPutNumericGeneral(t, field, value);
}

// Every other case of the getter, with the checks that say what is wrong.
[[gnu::noinline]] Code FieldGetDateGeneral(DbfTable* t, uint32_t field, DbfDate* date) {
  Code c = OnField(t, field, "D", date, [&](const FieldDescriptor& desc) {
    *date = GetDate(t, desc);
    return TV_OK;
  });
  return OnFamilyField(t, field, c, date, [&](const FieldDescriptor& desc) {
    DbfDateTime v;
    if (!ReadDateTime(t, desc, &v)) return false;
    *date = DbfDate{v.year, v.month, v.day};
    return true;
  });
}

Code FieldGetDate(DbfTable* t, uint32_t field, DbfDate* date) {
  if (const FieldDescriptor* desc = FieldOfType(t, field, 'D'); desc != nullptr && date != nullptr) {
    *date = GetDate(t, *desc);
    return TV_OK;
  }
  return FieldGetDateGeneral(t, field, date);
}

Code FieldPutDateText(DbfTable* t, uint32_t field, const DbfDate* date);

// Every other case of the put, with the checks that say what is wrong.
[[gnu::noinline]] Code FieldPutDateGeneral(DbfTable* t, uint32_t field, const DbfDate* date) {
  Code c = FieldPutDateText(t, field, date);
  return OnFamilyPut(t, field, c, date, [&](const FieldDescriptor& desc) {
    return PutFamilyDateTime(t, desc, DbfDateTime{date->year, date->month, date->day, 0, 0, 0, 0});
  });
}

Code FieldPutDate(DbfTable* t, uint32_t field, const DbfDate* date) {
  if (const FieldDescriptor* desc = FieldOfType(t, field, 'D');
      desc != nullptr && date != nullptr && date->year <= 9999 && date->month <= 99 && date->day <= 99 &&
      desc->length == kDateWidth) {
    // The common case, eight digits, written straight into the field.
    WriteDateDigits(*date, Bytes(t, *desc));
    ClearNull(t, *desc);
    return TV_OK;
  }
  return FieldPutDateGeneral(t, field, date);
}

Code FieldPutDateText(DbfTable* t, uint32_t field, const DbfDate* date) {
  return OnField(t, field, "D", date, [&](const FieldDescriptor& desc) -> Code {
    char* p = Bytes(t, desc);
    if (date->year <= 9999 && date->month <= 99 && date->day <= 99 && desc.length >= kDateWidth) {
      WriteDateDigits(*date, p);
      std::memset(p + kDateWidth, ' ', desc.length - kDateWidth);
      return TV_OK;
    }
    return Guard([&]() -> Code {
      std::string text = FormatDate(*date);
      size_t keep = std::min<size_t>({desc.length, kDateWidth, text.size()});
      std::memcpy(p, text.data(), keep);
      if (desc.length > keep) std::memset(p + keep, ' ', desc.length - keep);
      return TV_OK;
    });
  });
}

// Every other case of the getter, with the checks that say what is wrong.
[[gnu::noinline]] Code FieldGetLogicalGeneral(DbfTable* t, uint32_t field, int32_t* flag) {
  return OnField(t, field, "L", flag, [&](const FieldDescriptor& desc) {
    *flag = GetLogical(t, desc);
    return TV_OK;
  });
}

Code FieldGetLogical(DbfTable* t, uint32_t field, int32_t* flag) {
  if (const FieldDescriptor* desc = FieldOfType(t, field, 'L'); desc != nullptr && flag != nullptr) {
    *flag = GetLogical(t, *desc);
    return TV_OK;
  }
  return FieldGetLogicalGeneral(t, field, flag);
}

// Every other case of the put, with the checks that say what is wrong.
[[gnu::noinline]] Code FieldPutLogicalGeneral(DbfTable* t, uint32_t field, const int32_t* flag) {
  Code c = OnField(t, field, "L", flag, [&](const FieldDescriptor& desc) {
    // FoxPro writes T and F; dBASE, Y and N.
    if (desc.length > 0) Bytes(t, desc)[0] = *flag ? t->logical_true : t->logical_false;
    return TV_OK;
  });
  return OnFamilyPut(t, field, c, flag, [](const FieldDescriptor&) { return TV_ETYPE; });
}

Code FieldPutLogical(DbfTable* t, uint32_t field, const int32_t* flag) {
  if (const FieldDescriptor* desc = FieldOfType(t, field, 'L'); desc != nullptr && flag != nullptr && desc->length > 0) {
    Bytes(t, *desc)[0] = *flag ? t->logical_true : t->logical_false;
    ClearNull(t, *desc);
    return TV_OK;
  }
  return FieldPutLogicalGeneral(t, field, flag);
}

Code FieldType(DbfTable* t, uint32_t field, char* type) {
  return OnField(t, field, nullptr, type, [&](const FieldDescriptor& desc) {
    *type = desc.type;
    return TV_OK;
  });
}

Code FieldLength(DbfTable* t, uint32_t field, uint32_t* length) {
  return OnField(t, field, nullptr, length, [&](const FieldDescriptor& desc) {
    *length = desc.length;
    return TV_OK;
  });
}

Code FieldDecimal(DbfTable* t, uint32_t field, uint32_t* decimals) {
  return OnField(t, field, "N", decimals, [&](const FieldDescriptor& desc) {
    *decimals = desc.decimals;
    return TV_OK;
  });
}

Code FieldName(DbfTable* t, uint32_t field, char* name) {
  return OnField(t, field, nullptr, name, [&](const FieldDescriptor& desc) {
    // At most 10 characters and the terminator: 11 bytes, never more.
    size_t n = std::min<size_t>(::strnlen(desc.name, 11), 10);
    std::memcpy(name, desc.name, n);
    name[n] = '\0';
    return TV_OK;
  });
}

// Blanks and zero bytes only: no value, whatever the type. In the other
// families also a null flag that is set; there binary numbers hold 0 as a
// value, and dates with a time, and dBASE 7 numbers, of zero bytes none.
Code FieldIsBlank(DbfTable* t, uint32_t field, int32_t* blank) {
  return OnField(t, field, nullptr, blank, [&](const FieldDescriptor& desc) {
    if (IsOtherFamily(t)) {
      if (IsNull(t, desc)) {
        *blank = 1;
        return TV_OK;
      }
      switch (desc.type) {
        case 'I': case 'B': case 'Y':
          if (t->family == Family::kVisualFoxPro) {
            *blank = 0;
            return TV_OK;
          }
          break;
        case 'V': case 'Q':
          *blank = HeldLength(t, desc) == 0 ? 1 : 0;
          if (desc.type == 'Q' || *blank) return TV_OK;
          break;
        default:
          break;
      }
    }
    const char* p = Bytes(t, desc);
    *blank = 1;
    for (uint32_t i = 0; i < desc.length; ++i) {
      if (p[i] != ' ' && p[i] != '\0') {
        *blank = 0;
        break;
      }
    }
    return TV_OK;
  });
}

Code FieldSpecOf(DbfTable* t, uint32_t field, FieldSpec* spec) {
  return OnField(t, field, nullptr, spec, [&](const FieldDescriptor& desc) {
    *spec = FieldSpec{};
    std::memcpy(spec->name, desc.name, std::min<size_t>(::strnlen(desc.name, 11), 10));
    spec->type = desc.type;
    spec->length = desc.length;
    spec->decimals = desc.decimals;
    return TV_OK;
  });
}

Code FieldPutBlank(DbfTable* t, uint32_t field) {
  const FieldDescriptor* desc;
  if (Code c = Check(t, field, nullptr, &desc)) return c;
  if (IsOtherFamily(t)) {
    PutFamilyBlank(t, *desc);
    return TV_OK;
  }
  std::memset(Bytes(t, *desc), ' ', desc->length);
  return TV_OK;
}

Code FieldRename(DbfTable* table, uint32_t field, const char* name) {
  const FieldDescriptor* desc;
  if (Code c = Check(table, field, nullptr, &desc)) return c;
  if (name == nullptr || ::strnlen(name, 11) > 10) return TV_ETOOLONG;
  FieldDescriptor& w = table->fields[field - 1];
  std::memset(w.name, 0, sizeof w.name);
  std::memcpy(w.name, name, std::strlen(name));
  return TV_OK;
}

Code FieldInfoOf(DbfTable* t, uint32_t field, DbfFieldInfo* info) {
  return OnField(t, field, nullptr, info, [&](const FieldDescriptor& desc) {
    *info = DbfFieldInfo{};
    std::memcpy(info->name, desc.name, ::strnlen(desc.name, sizeof info->name - 1));
    info->type = desc.type;
    info->decimals = desc.decimals;
    info->flags = desc.flags;
    info->length = desc.length;
    info->offset = desc.offset;
    info->autoincrement_next = desc.auto_next;
    info->autoincrement_step = desc.auto_step;
    return TV_OK;
  });
}

Code FieldIsNull(DbfTable* t, uint32_t field, int32_t* null) {
  return OnField(t, field, nullptr, null, [&](const FieldDescriptor& desc) {
    *null = IsNull(t, desc) ? 1 : 0;
    return TV_OK;
  });
}

template <typename Place, typename Read>
Code Typed(DbfTable* t, uint32_t field, Place* place, Read read) {
  return OnField(t, field, nullptr, place,
                 [&](const FieldDescriptor& desc) { return read(desc) ? TV_OK : TV_ETYPE; });
}

Code FieldGetInteger(DbfTable* t, uint32_t field, int64_t* value) {
  return Typed(t, field, value, [&](const FieldDescriptor& d) { return ReadInteger(t, d, value); });
}

Code FieldGetCurrency(DbfTable* t, uint32_t field, int64_t* units) {
  return Typed(t, field, units, [&](const FieldDescriptor& d) { return ReadCurrency(t, d, units); });
}

Code FieldGetDateTime(DbfTable* t, uint32_t field, DbfDateTime* value) {
  return Typed(t, field, value, [&](const FieldDescriptor& d) {
    if (d.type == 'D') {
      const DbfDate date = GetDate(t, d);
      *value = DbfDateTime{date.year, date.month, date.day, 0, 0, 0, 0};
      return true;
    }
    return ReadDateTime(t, d, value);
  });
}

Code FieldPutInteger(DbfTable* t, uint32_t field, int64_t value) {
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  return NullCleared(t, field, PutFamilyInteger(t, *desc, value));
}

Code FieldPutCurrency(DbfTable* t, uint32_t field, int64_t units) {
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  return NullCleared(t, field, PutFamilyCurrency(t, *desc, units));
}

Code FieldPutDateTime(DbfTable* t, uint32_t field, const DbfDateTime* value) {
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  if (value == nullptr) return TV_ENOTFOUND;
  const DbfDate date{value->year, value->month, value->day};
  return NullCleared(t, field, desc->type == 'D' ? FieldPutDateText(t, field, &date) : PutFamilyDateTime(t, *desc, *value));
}

Code FieldPutNull(DbfTable* t, uint32_t field) {
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  if (desc->null_bit < 0) return TV_ETYPE;
  SetNull(t, *desc, true);
  return TV_OK;
}

Code FieldPutBytes(DbfTable* t, uint32_t field, const char* bytes, uint32_t length) {
  const FieldDescriptor* desc;
  if (Code c = CheckField(t, field, &desc)) return c;
  if (bytes == nullptr && length > 0) return TV_ENOTFOUND;
  return NullCleared(t, field, PutFamilyBytes(t, *desc, bytes, length));
}

struct BytesPlace {
  char* buffer;
  uint32_t size;
  uint32_t* length;
};

Code FieldGetBytes(DbfTable* t, uint32_t field, const BytesPlace& place) {
  return OnField(t, field, nullptr, place.length, [&](const FieldDescriptor& desc) {
    const uint32_t n = HeldLength(t, desc);
    *place.length = n;
    if (place.buffer == nullptr || place.size < n) return TV_ETOOLONG;
    std::memcpy(place.buffer, Bytes(t, desc), n);
    return TV_OK;
  });
}

}  // namespace
}  // namespace talvoro

using namespace talvoro;

extern "C" {

TALVORO_FIELD_EXPORTS(DBFFLDNGetCharacter, DBFFLDGetCharacter, FieldGetCharacter, char*)
TALVORO_FIELD_EXPORTS(DBFFLDNPutCharacter, DBFFLDPutCharacter, FieldPutCharacter, const char*)
TALVORO_FIELD_EXPORTS(DBFFLDNGetNumeric, DBFFLDGetNumeric, FieldGetNumeric, double*)
TALVORO_FIELD_EXPORTS(DBFFLDNPutNumeric, DBFFLDPutNumeric, FieldPutNumeric, const double*)
TALVORO_FIELD_EXPORTS(DBFFLDNGetDate, DBFFLDGetDate, FieldGetDate, DbfDate*)
TALVORO_FIELD_EXPORTS(DBFFLDNPutDate, DBFFLDPutDate, FieldPutDate, const DbfDate*)
TALVORO_FIELD_EXPORTS(DBFFLDNGetLogical, DBFFLDGetLogical, FieldGetLogical, int32_t*)
TALVORO_FIELD_EXPORTS(DBFFLDNPutLogical, DBFFLDPutLogical, FieldPutLogical, const int32_t*)
TALVORO_FIELD_EXPORTS(DBFFLDNType, DBFFLDType, FieldType, char*)
TALVORO_FIELD_EXPORTS(DBFFLDNLength, DBFFLDLength, FieldLength, uint32_t*)
TALVORO_FIELD_EXPORTS(DBFFLDNDecimal, DBFFLDDecimal, FieldDecimal, uint32_t*)
TALVORO_FIELD_EXPORTS(DBFFLDNIsBlank, DBFFLDIsBlank, FieldIsBlank, int32_t*)
TALVORO_FIELD_EXPORTS(DBFFLDNSpec, DBFFLDSpec, FieldSpecOf, FieldSpec*)
TALVORO_FIELD_EXPORTS(DBFFLDNInfo, DBFFLDInfo, FieldInfoOf, DbfFieldInfo*)
TALVORO_FIELD_EXPORTS(DBFFLDNIsNull, DBFFLDIsNull, FieldIsNull, int32_t*)
TALVORO_FIELD_EXPORTS(DBFFLDNGetInteger, DBFFLDGetInteger, FieldGetInteger, int64_t*)
TALVORO_FIELD_EXPORTS(DBFFLDNGetCurrency, DBFFLDGetCurrency, FieldGetCurrency, int64_t*)
TALVORO_FIELD_EXPORTS(DBFFLDNGetDateTime, DBFFLDGetDateTime, FieldGetDateTime, DbfDateTime*)

TALVORO_FIELD_EXPORTS(DBFFLDNPutInteger, DBFFLDPutInteger, FieldPutInteger, int64_t)
TALVORO_FIELD_EXPORTS(DBFFLDNPutCurrency, DBFFLDPutCurrency, FieldPutCurrency, int64_t)
TALVORO_FIELD_EXPORTS(DBFFLDNPutDateTime, DBFFLDPutDateTime, FieldPutDateTime, const DbfDateTime*)

uint8_t DBFFLDNPutNull(DbfTable* table, uint32_t field) noexcept {
  if (Code c = CheckTable(table)) return c;
  return FieldPutNull(table, field);
}

uint8_t DBFFLDPutNull(DbfTable* table, const char* name) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return FieldPutNull(table, f); });
}

uint8_t DBFFLDNPutBytes(DbfTable* table, uint32_t field, const char* bytes, uint32_t length) noexcept {
  if (Code c = CheckTable(table)) return c;
  return FieldPutBytes(table, field, bytes, length);
}

uint8_t DBFFLDPutBytes(DbfTable* table, const char* name, const char* bytes, uint32_t length) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return FieldPutBytes(table, f, bytes, length); });
}

uint8_t DBFFLDNGetBytes(DbfTable* table, uint32_t field, char* buffer, uint32_t size, uint32_t* length) noexcept {
  if (Code c = CheckTable(table)) return c;
  return FieldGetBytes(table, field, BytesPlace{buffer, size, length});
}

uint8_t DBFFLDGetBytes(DbfTable* table, const char* name, char* buffer, uint32_t size, uint32_t* length) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return FieldGetBytes(table, f, BytesPlace{buffer, size, length}); });
}

uint8_t DBFFLDNPutBlank(DbfTable* table, uint32_t field) noexcept {
  if (Code c = CheckTable(table)) return c;
  return FieldPutBlank(table, field);
}

uint8_t DBFFLDPutBlank(DbfTable* table, const char* name) noexcept {
  return WithFieldNamed(table, name, [&](uint32_t f) { return FieldPutBlank(table, f); });
}

uint8_t DBFFLDName(DbfTable* table, uint32_t field, char* name) noexcept {
  if (Code c = CheckTable(table)) return c;
  return FieldName(table, field, name);
}

uint8_t DBFFLDNRename(DbfTable* table, uint32_t field, const char* name) noexcept {
  if (Code c = CheckTable(table)) return c;
  return FieldRename(table, field, name);
}

// A name that no field bears is TV_ERANGE here, as for a field number out of range.
uint8_t DBFFLDRename(DbfTable* table, const char* name, const char* new_name) noexcept {
  if (Code c = CheckTable(table)) return c;
  uint32_t field;
  if (LookupField(table, name, &field) != TV_OK) return TV_ERANGE;
  return FieldRename(table, field, new_name);
}

}  // extern "C"
