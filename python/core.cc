// talvoro._core: the Python package's C++ side, over the public header and
// the client layer. Tables open as every front door opens them; reads come
// in batches of columns (DBFColumnsRead) handed to NumPy without a Python
// object a value for numbers, dates and logicals; writes go through the
// client layer's checks, so a refused value changes nothing.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <datetime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/encoding.h"
#include "client/messages.h"
#include "client/record_view.h"
#include "client/schema.h"
#include "client/values.h"
#include "talvoro.h"

namespace py = pybind11;
namespace client = talvoro::client;

namespace {

// Raises the package's exception for a library code (talvoro._errors).
[[noreturn]] void Raise(uint8_t code, const std::string& message, bool not_found = false) {
  py::object errors = py::module_::import("talvoro._errors");
  py::object error = errors.attr("error_for")(code, message, not_found);
  PyErr_SetObject(error.get_type().ptr(), error.ptr());
  throw py::error_already_set();
}

void Check(uint8_t code, const std::string& what) {
  if (code != TV_OK) Raise(code, what + ": " + client::Explain(code));
}

bool Bit(const void* bits, int64_t i) { return (static_cast<const uint8_t*>(bits)[i / 8] >> (i % 8)) & 1; }

// The columns of many batches gathered into arrays of one length, made
// once: NumPy arrays for numbers, dates (int64 days since 1970-01-01) and
// logicals, object arrays of str (or bytes, None where there is no value)
// for texts, and a mask (True: no value) made when a column first lacks one.
class Gathered {
  enum class Kind { kInt, kFloat, kDate, kBool, kStr, kBytes, kTimestamp };

 public:
  Gathered(const ArrowSchema& schema, py::ssize_t capacity) : capacity_(capacity) {
    for (int64_t i = 0; i < schema.n_children; ++i) {
      const std::string format = schema.children[i]->format;
      Column c;
      if (format == "l") {
        c.kind = Kind::kInt;
        c.values = py::array_t<int64_t>(capacity);
      } else if (format == "g") {
        c.kind = Kind::kFloat;
        c.values = py::array_t<double>(capacity);
      } else if (format == "tdD") {
        c.kind = Kind::kDate;
        c.values = py::array_t<int64_t>(capacity);
      } else if (format == "tsm:") {
        c.kind = Kind::kTimestamp;  // int64 milliseconds since 1970-01-01 00:00
        c.values = py::array_t<int64_t>(capacity);
      } else if (format == "b") {
        c.kind = Kind::kBool;
        c.values = py::array_t<bool>(capacity);
      } else {
        c.kind = format == "u" ? Kind::kStr : Kind::kBytes;
        c.values = py::array(py::dtype("O"), std::vector<py::ssize_t>{capacity});
      }
      columns_.push_back(std::move(c));
    }
  }

  // Copies the first n rows of a batch's columns in after the rows taken
  // so far.
  void Add(const ArrowArray& batch, int64_t n) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      Column& c = columns_[i];
      const ArrowArray& a = *batch.children[i];
      if (a.null_count > 0 && a.buffers[0] != nullptr) {
        if (!c.mask) {
          c.mask = py::array_t<bool>(capacity_);
          std::memset(c.mask->mutable_data(), 0, size_t(capacity_));
        }
        bool* out = c.mask->mutable_data() + rows_;
        for (int64_t r = 0; r < n; ++r) out[r] = !Bit(a.buffers[0], r);
      } else if (c.mask) {
        std::memset(c.mask->mutable_data() + rows_, 0, size_t(n));
      }
      void* into = c.values.mutable_data();
      if (c.kind == Kind::kInt || c.kind == Kind::kFloat || c.kind == Kind::kTimestamp) {
        std::memcpy(static_cast<char*>(into) + rows_ * 8, a.buffers[1], size_t(n) * 8);
      } else if (c.kind == Kind::kDate) {
        const auto* in = static_cast<const int32_t*>(a.buffers[1]);
        int64_t* out = static_cast<int64_t*>(into) + rows_;
        for (int64_t r = 0; r < n; ++r) out[r] = in[r];
      } else if (c.kind == Kind::kBool) {
        bool* out = static_cast<bool*>(into) + rows_;
        for (int64_t r = 0; r < n; ++r) out[r] = Bit(a.buffers[1], r);
      } else {
        const bool text = c.kind == Kind::kStr;
        const auto* offsets = static_cast<const int32_t*>(a.buffers[1]);
        const char* bytes = static_cast<const char*>(a.buffers[2]);
        auto** out = static_cast<PyObject**>(into) + rows_;
        for (int64_t r = 0; r < n; ++r) {
          PyObject* v;
          if (a.buffers[0] != nullptr && !Bit(a.buffers[0], r)) {
            v = Py_None;
            Py_INCREF(v);
          } else {
            const char* p = bytes + offsets[r];
            const py::ssize_t len = offsets[r + 1] - offsets[r];
            v = text ? PyUnicode_DecodeUTF8(p, len, "surrogateescape") : PyBytes_FromStringAndSize(p, len);
            if (v == nullptr) throw py::error_already_set();
          }
          Py_XDECREF(out[r]);
          out[r] = v;
        }
      }
    }
    rows_ += n;
  }

  // (kind, values, mask) of column i, cut to the rows taken: a view when
  // most of the room was used, else a copy, so that a table of mostly
  // deleted records does not keep its whole length alive.
  py::tuple Take(size_t i) const {
    const Column& c = columns_[i];
    py::object mask = c.mask ? Cut(*c.mask) : py::none();
    static constexpr const char* kNames[] = {"int", "float", "date", "bool", "str", "bytes", "timestamp"};
    return py::make_tuple(kNames[int(c.kind)], Cut(c.values), mask);
  }
  size_t size() const { return columns_.size(); }

 private:
  struct Column {
    Kind kind = Kind::kInt;
    py::array values;
    std::optional<py::array_t<bool>> mask;
  };

  py::object Cut(const py::array& a) const {
    if (rows_ == capacity_) return a;
    py::object view = a[py::slice(0, rows_, 1)];
    return rows_ * 4 >= capacity_ * 3 ? view : view.attr("copy")();
  }

  py::ssize_t capacity_;
  py::ssize_t rows_ = 0;
  std::vector<Column> columns_;
};

// One value of a column as a Python object (None where there is none).
py::object ValueAt(const ArrowSchema& schema, const ArrowArray& a, int64_t row) {
  if (a.buffers[0] != nullptr && !Bit(a.buffers[0], row)) return py::none();
  const char* f = schema.format;
  switch (f[0]) {
    case 'l':
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(static_cast<const int64_t*>(a.buffers[1])[row]));
    case 'g':
      return py::reinterpret_steal<py::object>(PyFloat_FromDouble(static_cast<const double*>(a.buffers[1])[row]));
    case 'b':
      return py::bool_(Bit(a.buffers[1], row));
    case 't': {  // date32: days since 1970-01-01; tsm: milliseconds since 1970-01-01 00:00
      if (f[1] == 's') {
        const int64_t ms = static_cast<const int64_t*>(a.buffers[1])[row];
        const int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
        const int64_t rest = ms - days * 86400000;
        int year = 0;
        unsigned month = 0, day = 0;
        talvoro::record_view::CivilFromDays(int32_t(days), &year, &month, &day);
        PyObject* when = PyDateTime_FromDateAndTime(year, int(month), int(day), int(rest / 3600000),
                                                    int(rest / 60000 % 60), int(rest / 1000 % 60),
                                                    int(rest % 1000) * 1000);
        if (when == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(when);
      }
      int year = 0;
      unsigned month = 0, day = 0;
      talvoro::record_view::CivilFromDays(static_cast<const int32_t*>(a.buffers[1])[row], &year, &month, &day);
      PyObject* date = PyDate_FromDate(year, int(month), int(day));
      if (date == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(date);
    }
    default: {
      const auto* offsets = static_cast<const int32_t*>(a.buffers[1]);
      const char* p = static_cast<const char*>(a.buffers[2]) + offsets[row];
      const py::ssize_t n = offsets[row + 1] - offsets[row];
      PyObject* v = f[0] == 'u' ? PyUnicode_DecodeUTF8(p, n, "surrogateescape") : PyBytes_FromStringAndSize(p, n);
      if (v == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(v);
    }
  }
}

class Table {
 public:
  Table(const std::string& path, std::optional<std::string> encoding, std::optional<bool> readonly)
      : path_(path) {
    bool write = !readonly.value_or(false);
    uint8_t code = client::OpenTable(path, write, &table_);
    if (code != TV_OK && !readonly.has_value() && code == TV_EOPEN && (errno == EACCES || errno == EROFS)) {
      // A file we may only read opens read-only when nobody asked for writes.
      DBFClose(table_);
      table_ = nullptr;
      write = false;
      code = client::OpenTable(path, false, &table_);
    }
    if (code != TV_OK) {
      const int saved = errno;
      DBFClose(table_);
      table_ = nullptr;
      errno = saved;
      Raise(code, path + ": " + client::OpenFailure(path, code, write), code == TV_EOPEN && saved == ENOENT);
    }
    writable_ = write;
    std::string error;
    if (!client::DecideEncoding(path, table_, encoding.value_or(""), &encoding_, &error)) {
      Close();
      Raise(TV_EOPEN, path + ": " + error);
    }
    fields_ = client::LoadSchema(table_);
    client::MakeNamesUnique(&fields_);
    for (client::FieldInfo& f : fields_) {
      std::string name;
      size_t bad = 0;
      client::ToUtf8(encoding_, f.name, &name, &bad);
      f.name = name;
    }
  }
  ~Table() { (void)Close(); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  uint8_t Close() {
    if (table_ == nullptr) return TV_OK;
    const uint8_t code = DBFClose(table_);
    table_ = nullptr;
    return code;
  }
  void CloseChecked() { Check(Close(), path_); }

  DbfTable* get() {
    if (table_ == nullptr) Raise(TV_ENOTOPEN, path_ + ": the table is closed");
    return table_;
  }

  py::list Fields() const {
    py::list out;
    for (const client::FieldInfo& f : fields_) {
      out.append(py::make_tuple(f.name, std::string(1, f.type == 0 ? '?' : f.type), f.width, f.decimals));
    }
    return out;
  }

  uint32_t Count() {
    uint32_t n = 0;
    Check(DBFRECCount(get(), &n), path_);
    return n;
  }

  py::dict Info() {
    DbfTableInfo info{};
    Check(DBFInfo(get(), &info), path_);
    py::dict d;
    d["version"] = info.version;
    d["last_update"] = py::make_tuple(info.update_year, info.update_month, info.update_day);
    uint32_t count = 0;
    Check(DBFRECCount(table_, &count), path_);
    d["records"] = count;
    d["memo_kind"] = info.memo_kind;
    d["header_length"] = info.header_length;
    d["record_length"] = info.record_length;
    d["language_driver"] = info.language_driver;
    d["memo_file"] = std::string(info.memo_path);
    d["memo_block_size"] = info.memo_block_size;
    d["encoding"] = encoding_.name;
    d["encoding_source"] = encoding_.source;
    d["writable"] = writable_;
    return d;
  }

  // A batch and its schema, released together.
  struct Batch {
    ArrowSchema schema{};
    ArrowArray array{};
    uint8_t code = TV_OK;
    uint32_t next = 0;
    uint32_t bad_record = 0;  // with TV_EBADVALUE
    uint32_t bad_field = 0;
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
      if (array.release != nullptr) array.release(&array);
      if (schema.release != nullptr) schema.release(&schema);
    }
  };

  // What a read asks for, the same for each of its batches.
  struct Request {
    std::optional<std::vector<uint32_t>> fields;
    bool deleted = false;
    std::string errors;
  };

  // Up to `count` rows from record `first` on, with the record number first
  // and the deletion mark second when `deleted`. Makes no Python object, so
  // that it may run beside the thread that holds the interpreter.
  void Decode(DbfTable* table, const Request& q, uint32_t first, uint32_t count, Batch* out) const {
    DbfColumnsRequest r{};
    r.code_page = encoding_.name.c_str();
    static constexpr uint32_t kNone = 0;
    if (q.fields) {
      r.fields = q.fields->empty() ? &kNone : q.fields->data();  // no field at all, not every field
      r.field_count = uint32_t(q.fields->size());
    }
    r.options = uint32_t(TV_COLUMNS_RECNO) | (q.deleted ? uint32_t(TV_COLUMNS_DELETED) : 0u);
    // "replace": U+FFFD for undefined bytes, no value for other bad values.
    if (q.errors == "replace") r.options |= TV_COLUMNS_REPLACE_TEXT | TV_COLUMNS_BAD_AS_NULL;
    if (q.errors == "null") r.options |= TV_COLUMNS_BAD_AS_NULL;
    r.first = first;
    r.count = count;
    out->code = DBFColumnsSchema(table, &r, &out->schema);
    if (out->code == TV_OK) out->code = DBFColumnsRead(table, &r, &out->array);
    out->next = r.next;
    out->bad_record = r.bad_record;
    out->bad_field = r.bad_field;
  }

  // Raises the exception of a batch that failed.
  void Failed(const Batch& b) const {
    if (b.code == TV_EBADVALUE) {
      const client::FieldInfo& f = fields_[b.bad_field - 1];
      const char* why = f.type == 'D'   ? "not a calendar date"
                        : f.type == 'C' ? "bytes the code page does not define"
                        : f.type == 'M' ? "bytes the code page does not define, or a memo block no file holds"
                                        : "a number beyond what an integer column holds";
      Raise(b.code, path_ + ": record " + std::to_string(b.bad_record) + ", field " + f.name + ": " + why +
                        " (encoding " + encoding_.name + "; errors='replace' or 'null' reads on)");
    }
    Check(b.code, path_);
  }

  void Fetch(const Request& q, uint32_t first, uint32_t count, Batch* out) {
    Decode(get(), q, first, count, out);
    if (out->code != TV_OK) Failed(*out);
  }

  // (next, recnos, deleted marks or None, [(kind, values, mask)]) of up to
  // `count` rows from record `first` on, and before record `end` when it is
  // not 0. The rows are decoded a few thousand at a time, so that the
  // library's buffers stay small and warm, into arrays made once for all of
  // them; while this thread makes the Python objects of one batch, another
  // decodes the next. The interpreter stays held meanwhile, so no other
  // Python thread can close the table.
  py::tuple Read(uint32_t first, uint32_t count, std::optional<std::vector<uint32_t>> fields, bool deleted,
                 const std::string& errors, uint32_t end) {
    static constexpr uint32_t kChunk = 4096;
    const Request q{std::move(fields), deleted, errors};
    DbfTable* table = get();
    const uint64_t last = end == 0 ? Count() : std::min<uint64_t>(Count(), end - 1);  // the last record looked at
    const uint32_t room = first > last ? 0 : uint32_t(std::min<uint64_t>(count, last - first + 1));
    auto batch = std::make_unique<Batch>();
    Fetch(q, first, std::max<uint32_t>(1, std::min(kChunk, room)), batch.get());
    Gathered out(batch->schema, py::ssize_t(room));
    uint32_t rows = 0;
    uint64_t at = batch->next;
    while (batch->array.length > 0 && rows < room) {
      // Deleted records skipped may have carried the batch past the last record.
      const auto* recnos = static_cast<const int64_t*>(batch->array.children[0]->buffers[1]);
      const auto take = uint32_t(std::upper_bound(recnos, recnos + batch->array.length, int64_t(last)) - recnos);
      rows += take;
      std::future<std::unique_ptr<Batch>> pending;
      if (rows < room && at <= last) {
        pending = std::async(std::launch::async, [this, table, &q, at = uint32_t(at), n = std::min(kChunk, room - rows)] {
          auto next = std::make_unique<Batch>();
          Decode(table, q, at, n, next.get());
          return next;
        });
      }
      out.Add(batch->array, take);  // beside the next batch's decoding
      if (!pending.valid()) break;
      batch = pending.get();
      if (batch->code != TV_OK) Failed(*batch);
      at = batch->next;
    }
    py::list columns;
    const size_t first_column = deleted ? 2 : 1;
    for (size_t i = first_column; i < out.size(); ++i) columns.append(out.Take(i));
    py::object marks = deleted ? py::object(out.Take(1)[1]) : py::none();
    return py::make_tuple(std::min(at, last + 1), out.Take(0)[1], marks, columns);
  }

  // (next, [(recno, record)]) with each record a dict keyed by the column
  // names, made here value by value: the iteration path.
  py::tuple Records(uint32_t first, uint32_t count, bool deleted, const std::string& errors) {
    Batch b;
    Fetch(Request{std::nullopt, deleted, errors}, first, count, &b);
    const int64_t first_column = deleted ? 2 : 1;
    const int64_t n = b.array.length;
    std::vector<py::object> keys;
    for (const client::FieldInfo& f : fields_) keys.push_back(py::reinterpret_steal<py::object>(
        PyUnicode_InternFromString(f.name.c_str())));
    py::list out(n);
    const auto* recnos = static_cast<const int64_t*>(b.array.children[0]->buffers[1]);
    for (int64_t row = 0; row < n; ++row) {
      py::dict record;
      for (int64_t c = first_column; c < b.array.n_children; ++c) {
        py::object v = ValueAt(*b.schema.children[c], *b.array.children[c], row);
        if (PyDict_SetItem(record.ptr(), keys[size_t(c - first_column)].ptr(), v.ptr()) != 0) {
          throw py::error_already_set();
        }
      }
      PyObject* pair = PyTuple_New(2);
      if (pair == nullptr) throw py::error_already_set();
      PyTuple_SET_ITEM(pair, 0, PyLong_FromLongLong(recnos[row]));
      PyTuple_SET_ITEM(pair, 1, record.release().ptr());
      PyList_SET_ITEM(out.ptr(), row, pair);
    }
    return py::make_tuple(b.next, out);
  }

  bool Deleted(uint32_t recno) {
    Check(DBFRECGo(get(), recno), path_ + ": record " + std::to_string(recno));
    return DBFRECDeleted(get()) == TV_DELETED;
  }

  // Python values as the texts users write (None: no value).
  std::string TextOf(const client::FieldInfo& f, py::handle v) {
    if (v.is_none()) return "";
    if (py::isinstance<py::bool_>(v)) return v.cast<bool>() ? "true" : "false";
    if (py::isinstance<py::str>(v)) return v.cast<std::string>();
    if (PyFloat_Check(v.ptr())) {
      const double d = v.cast<double>();
      return client::ShortestText(d);
    }
    py::object datetime = py::module_::import("datetime");
    if (py::isinstance(v, datetime.attr("datetime"))) {
      // A date and time to the millisecond (T fields); a date field takes its date.
      const std::string day = v.attr("strftime")("%Y-%m-%d").cast<std::string>();
      if (f.type == 'D') return day;
      const unsigned ms = v.attr("microsecond").cast<unsigned>() / 1000 % 1000;
      const char fraction[5] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), '\0'};
      return day + v.attr("strftime")(" %H:%M:%S").cast<std::string>() + fraction;
    }
    if (py::isinstance(v, datetime.attr("date"))) return v.attr("strftime")("%Y-%m-%d").cast<std::string>();
    if (py::isinstance<py::bytes>(v) && f.binary()) return client::HexText(v.cast<std::string>());
    if (py::isinstance<py::bytes>(v)) {
      Raise(TV_ETYPE, path_ + ": field " + f.name + ": bytes are no value for a " + std::string(1, f.type) + " field");
    }
    return py::str(v).cast<std::string>();  // int, Decimal, numpy numbers
  }

  // The values of `items` (name -> value) checked and as the field stores
  // them; nothing is written. A refused value raises naming the field.
  std::vector<std::pair<const client::FieldInfo*, std::string>> Prepare(const py::dict& items,
                                                                        const std::string& where) {
    std::vector<std::pair<const client::FieldInfo*, std::string>> out;
    for (auto [key, value] : items) {
      const std::string name = py::str(key).cast<std::string>();
      const client::FieldInfo* f = client::FieldNamed(fields_, name);
      if (f == nullptr) Raise(TV_ENOFIELD, path_ + ": " + where + ": no field named " + name);
      const std::string text = TextOf(*f, value);
      std::string stored, refusal;
      if (!client::TakeText(*f, text, encoding_, &stored, &refusal)) {
        Raise(TV_ETOOLONG, path_ + ": " + where + ": " + refusal);
      }
      out.emplace_back(f, std::move(stored));
    }
    return out;
  }

  // Puts prepared values in the record buffer and writes the memo texts.
  void Put(const std::vector<std::pair<const client::FieldInfo*, std::string>>& values, const std::string& where) {
    for (const auto& [f, stored] : values) {
      if (f->memo()) continue;
      const uint8_t code = client::PutText(table_, *f, stored);
      if (code != TV_OK) {
        DBFRECRefresh(table_);
        Raise(code, path_ + ": " + where + ": field " + f->name + ": " + client::Explain(code));
      }
    }
    for (const auto& [f, stored] : values) {
      if (!f->memo()) continue;
      const uint8_t code = stored.empty() ? DBFMEMNDelete(table_, f->number)
                                          : DBFMEMNWriteBytes(table_, f->number, stored.data(), uint32_t(stored.size()));
      if (code != TV_OK && !(stored.empty() && code == TV_ENOMEMO)) {
        DBFRECRefresh(table_);
        Raise(code, path_ + ": " + where + ": field " + f->name + ": " + client::Explain(code));
      }
    }
  }

  uint32_t Append(const py::dict& items) {
    DbfTable* t = get();
    auto values = Prepare(items, "new record");
    // A dry run on a blank buffer: what the buffer refuses stops here.
    Check(ClearRecord(t), path_);
    for (const auto& [f, stored] : values) {
      if (f->memo()) continue;
      const uint8_t code = client::PutText(t, *f, stored);
      if (code != TV_OK) Raise(code, path_ + ": new record: field " + f->name + ": " + client::Explain(code));
    }
    uint32_t recno = 0;
    Check(DBFRECAppend(t, &recno), path_ + ": append");
    try {
      Put(values, "record " + std::to_string(recno));
      Check(DBFRECWrite(t, recno), path_ + ": record " + std::to_string(recno));
    } catch (...) {
      // Values were checked before; what fails here is the file. The
      // record, whatever of it reached the file, is marked deleted.
      (void)DBFRECDelete(t, recno);
      throw;
    }
    return recno;
  }

  void Update(uint32_t recno, const py::dict& items) {
    DbfTable* t = get();
    const std::string where = "record " + std::to_string(recno);
    auto values = Prepare(items, where);
    Check(DBFRECGo(t, recno), path_ + ": " + where);
    Put(values, where);
    Check(DBFRECWrite(t, recno), path_ + ": " + where);
  }

  void SetDeleted(uint32_t recno, bool deleted) {
    const uint8_t code = deleted ? DBFRECDelete(get(), recno) : DBFRECRecall(get(), recno);
    if (!deleted && code == TV_NOTDELETED) return;
    Check(code, path_ + ": record " + std::to_string(recno));
  }

  void Flush() { Check(DBFFlush(get()), path_); }

  const std::string& path() const { return path_; }
  const std::string& encoding() const { return encoding_.name; }
  bool writable() const { return writable_; }
  bool closed() const { return table_ == nullptr; }

 private:
  std::string path_;
  DbfTable* table_ = nullptr;
  bool writable_ = false;
  client::Encoding encoding_;
  std::vector<client::FieldInfo> fields_;
};

void Pack(const std::string& path) { Check(DBFPack(path.c_str()), path); }

// Creates a table: fields as (name, type, width, decimals); the code page
// named in the header, or in a .cpg file for those without an id.
void Create(const std::string& path, const std::vector<std::tuple<std::string, std::string, int, int>>& fields,
            const std::string& encoding) {
  std::vector<FieldSpec> specs;
  for (const auto& [name, type, width, decimals] : fields) {
    if (name.empty() || name.size() > 10 || type.size() != 1 || width < 0 || width > 255 || decimals < 0 ||
        decimals > 255) {
      Raise(TV_ETOOLONG, path + ": field " + name + ": a name of 1 to 10 characters, one type letter, and widths "
                                                     "of 0 to 255 are needed");
    }
    FieldSpec s{};
    std::memcpy(s.name, name.data(), name.size());
    s.type = char(std::toupper(static_cast<unsigned char>(type[0])));
    s.length = uint8_t(width);
    s.decimals = uint8_t(decimals);
    specs.push_back(s);
  }
  std::string error;
  const uint8_t code = client::CreateTable(path, specs, encoding, &error);
  if (code != TV_OK) Raise(code, path + ": " + error);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "TALVORO's C++ side; use the talvoro package.";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  py::class_<Table>(m, "Table")
      .def(py::init<const std::string&, std::optional<std::string>, std::optional<bool>>(), py::arg("path"),
           py::arg("encoding") = py::none(), py::arg("readonly") = py::none())
      .def("close", &Table::CloseChecked)
      .def("fields", &Table::Fields)
      .def("count", &Table::Count)
      .def("info", &Table::Info)
      .def("read", &Table::Read, py::arg("first"), py::arg("count"), py::arg("fields") = py::none(),
           py::arg("deleted") = false, py::arg("errors") = "strict", py::arg("end") = 0)
      .def("records", &Table::Records, py::arg("first"), py::arg("count"), py::arg("deleted") = false,
           py::arg("errors") = "strict")
      .def("is_deleted", &Table::Deleted)
      .def("append", &Table::Append)
      .def("update", &Table::Update)
      .def("set_deleted", &Table::SetDeleted)
      .def("flush", &Table::Flush)
      .def_property_readonly("path", &Table::path)
      .def_property_readonly("encoding", &Table::encoding)
      .def_property_readonly("writable", &Table::writable)
      .def_property_readonly("closed", &Table::closed);
  m.def("pack", &Pack);
  m.def("create", &Create, py::arg("path"), py::arg("fields"), py::arg("encoding") = "");
}
