// The families beyond dBASE III (FoxBASE, FoxPro, Visual FoxPro, dBASE 7):
// their descriptors, null flags, production indexes and the values of their
// binary field types.
#ifndef TALVORO_DBF_FAMILY_H_
#define TALVORO_DBF_FAMILY_H_

#include <cstdint>
#include <string>

#include "dbf/table.h"

namespace talvoro {

// Reads the descriptors of a table of another family, the file positioned
// after the first 32 header bytes: t->fields gets the visible fields, each
// with its place and null-flag bits, t->fields_end the end of the last.
// TV_EREAD when nothing follows the header, TV_ENOMEM when no field is
// described (unless TV_OPEN_NO_FIELDS).
[[nodiscard]] Code ReadFamilyDescriptors(DbfTable* t);

// The production index file the header names and that lies beside the
// table (letter case aside), or empty.
std::string ProductionIndex(const std::string& table, const uint8_t* header, Family family);

// Values of the binary types from a field's bytes `p`; false when the field
// is not of such a type.
bool IntegerAt(Family family, const FieldDescriptor& desc, const char* p, int64_t* value);  // I, +
bool CurrencyAt(const FieldDescriptor& desc, const char* p, int64_t* units);                 // Y
bool DoubleAt(Family family, const FieldDescriptor& desc, const char* p, double* value);    // B, O, I, +, Y
bool DateTimeAt(const FieldDescriptor& desc, const char* p, DbfDateTime* value);             // T, @
// IsNull and HeldLength of a record's bytes (the deletion flag first).
bool IsNullIn(const DbfTable* t, const FieldDescriptor& desc, const char* record);
uint32_t HeldLengthIn(const DbfTable* t, const FieldDescriptor& desc, const char* record);

// The same from the record buffer.
bool ReadInteger(const DbfTable* t, const FieldDescriptor& desc, int64_t* value);    // I, +
bool ReadCurrency(const DbfTable* t, const FieldDescriptor& desc, int64_t* units);   // Y
bool ReadDouble(const DbfTable* t, const FieldDescriptor& desc, double* value);      // B, O, I, +, Y
bool ReadDateTime(const DbfTable* t, const FieldDescriptor& desc, DbfDateTime* value);  // T, @
// Whether n bytes are all zero (dates with a time, and dBASE 7 numbers, of
// zero bytes hold no value).
bool IsZeroBytes(const char* p, uint32_t n);

// Writing (FoxBASE, FoxPro and Visual FoxPro tables; dBASE 7 is read only).
bool WritesFamily(const DbfTable* t);
// t->blank: the bytes of a new record (blanks, and zeros where the type is
// binary; no null flag set; every varchar empty).
void MakeBlankRecord(DbfTable* t);
// The record buffer's null flag of a field, and a varying-length field's
// held length (its length bit and last byte).
void SetNull(DbfTable* t, const FieldDescriptor& desc, bool null);
void SetHeld(DbfTable* t, const FieldDescriptor& desc, uint32_t n);
// The same in another record's bytes (the blank record).
void SetHeldIn(const DbfTable* t, char* record, const FieldDescriptor& desc, uint32_t n);
// Values of the binary types into the record buffer: TV_ETYPE for a field of
// another type, TV_ETOOLONG for a value the field cannot hold.
Code PutFamilyNumber(DbfTable* t, const FieldDescriptor& desc, double value);  // I, +, B, Y
Code PutFamilyInteger(DbfTable* t, const FieldDescriptor& desc, int64_t value);
Code PutFamilyCurrency(DbfTable* t, const FieldDescriptor& desc, int64_t units);
Code PutFamilyDateTime(DbfTable* t, const FieldDescriptor& desc, const DbfDateTime& value);  // T
Code PutFamilyBytes(DbfTable* t, const FieldDescriptor& desc, const char* bytes, uint32_t n);  // C, V, Q
// The field's blank bytes; a nullable field's null flag set.
void PutFamilyBlank(DbfTable* t, const FieldDescriptor& desc);
// A new record's autoincrement fields take the next values the file's
// descriptors hold, which move on by their steps (under the write lock).
[[nodiscard]] Code TakeAutoIncrements(DbfTable* t);

namespace family_values {
// A Julian day number and milliseconds since midnight as a date and time
// (1900-01-01 00:00 for a day outside the years 1 to 9999).
DbfDateTime FromJulian(int64_t day, int64_t ms);
// A dBASE 7 double's bits from its 8 file bytes.
uint64_t Dbase7DoubleBits(const uint8_t* p);
}  // namespace family_values

}  // namespace talvoro

#endif  // TALVORO_DBF_FAMILY_H_
